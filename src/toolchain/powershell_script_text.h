#pragma once

// The text of the PowerShell scripts the program generates, built line by
// line from their values. Lines end with LF here; they are stored with CR LF
// (ToScriptFileBytes). Values are narrow text in the process code page.
// Portable: no Windows headers, so the exact text is also tested natively.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackenmoore {

// Where the scripts download from. The builders take these as arguments, so
// that tests can point a script at a local server.
inline constexpr char kGitHubApiBase[] = "https://api.github.com";
inline constexpr char kVsBuildToolsBootstrapperUrl[] =
    "https://aka.ms/vs/17/release/vs_buildtools.exe";
inline constexpr char kLlvmLatestReleasePath[] = "/repos/llvm/llvm-project/releases/latest";

// A download that receives no byte for this many seconds is given up and
// tried again (three tries in all). The environment variable overrides it
// for the run, so that tests need not wait a minute.
inline constexpr int kDownloadStallSeconds = 60;
inline constexpr char kDownloadStallVariable[] = "BRACKENMOORE_DOWNLOAD_STALL_SECONDS";

// A portable tool fetched by BuildPortableToolScript: its name, its latest
// release below the GitHub API base, and the pattern its Windows x64 archive
// matches.
struct PortableToolRelease {
  const char* tool;
  const char* release_path;
  const char* asset_pattern;
};
inline constexpr PortableToolRelease kPortableCmakeRelease{
    "cmake", "/repos/Kitware/CMake/releases/latest", "^cmake-.*-windows-x86_64\\.zip$"};
inline constexpr PortableToolRelease kPortableNinjaRelease{
    "ninja", "/repos/ninja-build/ninja/releases/latest", "^ninja-win\\.zip$"};

// The PowerShell functions every download script defines after its first two
// lines: Save-Download fetches a file with progress records, stall limit,
// three tries and resume, and checks its SHA-256 digest.
std::string DownloadFunctionText();

// For a value placed between single quotes: every apostrophe (0x27) doubled,
// nothing else changed, no quotes added.
std::string EscapePowerShellSingleQuoted(const std::string& text);

// The bytes a script file holds: every LF stored as CR LF, no byte-order mark.
std::string ToScriptFileBytes(std::string_view script);

// `path` as narrow text in the process code page, ready for the script
// builders, which escape apostrophes. PowerShell also ends single-quoted
// strings at the typographic quotes U+2018..U+201B, so those are doubled
// here, on the path's own text (UTF-16 on Windows) before it is narrowed: in
// a double-byte code page their bytes could not be told apart from halves of
// other characters. Empty when the code page cannot represent the path.
std::optional<std::string> NarrowScriptPath(const std::filesystem::path& path);

// Fetches the newest release asset of a GitHub repository whose name matches
// `asset_pattern`, checks it against the release's SHA-256 digest and unpacks
// it into `dest_dir`. `tool`, `api_url` and `asset_pattern` are inserted as
// they are; the two paths are escaped here.
std::string BuildPortableToolScript(const std::string& tool, const std::string& api_url,
                                    const std::string& asset_pattern, const std::string& zip_path,
                                    const std::string& dest_dir);

// Downloads the Visual Studio 2022 Build Tools bootstrapper from
// `bootstrapper_url` (kVsBuildToolsBootstrapperUrl) to `exe_path` (escaped
// here), requires a valid Microsoft signature on it and runs it for the C++
// workload; exit codes 0 and 3010 count as success.
std::string BuildVsBuildToolsScript(const std::string& bootstrapper_url,
                                    const std::string& exe_path);

// Downloads the newest LLVM win64 installer from the GitHub API at `api_base`
// (kGitHubApiBase) to `exe_path` (escaped here), checks its SHA-256 digest and
// runs it silently.
std::string BuildLlvmInstallerScript(const std::string& api_base, const std::string& exe_path);

// Downloads the Corvane SDK 0.12.0 release ZIP from the GitHub API at
// `api_base` (kGitHubApiBase; tags v0.12.0, 0.12.0, then the latest release),
// checks it against the release's SHA-256 digest and unpacks it into
// `dest_dir`. The two paths are escaped here.
std::string BuildCorvaneSdkScript(const std::string& api_base, const std::string& zip_path,
                                  const std::string& dest_dir);

}  // namespace brackenmoore
