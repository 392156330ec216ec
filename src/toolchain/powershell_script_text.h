#pragma once

// The text of the PowerShell scripts the program generates, built line by
// line from their values. Lines end with LF here; they are stored with CR LF
// (ToScriptFileBytes). Values are narrow text in the process code page.
// Portable: no Windows headers, so the exact text is also tested natively.

#include <string>
#include <string_view>

namespace brackenmoore {

inline constexpr char kGitHubApiBase[] = "https://api.github.com";
inline constexpr char kVsBuildToolsBootstrapperUrl[] =
    "https://aka.ms/vs/17/release/vs_buildtools.exe";
inline constexpr char kLlvmLatestReleasePath[] = "/repos/llvm/llvm-project/releases/latest";

// For a value placed between single quotes: every apostrophe (0x27) doubled,
// nothing else changed, no quotes added.
std::string EscapePowerShellSingleQuoted(const std::string& text);

// The bytes a script file holds: every LF stored as CR LF, no byte-order mark.
std::string ToScriptFileBytes(std::string_view script);

// Fetches the newest release asset of a GitHub repository whose name matches
// `asset_pattern`, checks it against the release's SHA-256 digest and unpacks
// it into `dest_dir`. `tool`, `api_url` and `asset_pattern` are inserted as
// they are; the two paths are escaped here.
std::string BuildPortableToolScript(const std::string& tool, const std::string& api_url,
                                    const std::string& asset_pattern, const std::string& zip_path,
                                    const std::string& dest_dir);

// Downloads Microsoft's Visual Studio 2022 Build Tools bootstrapper to
// `exe_path` (escaped here), requires a valid Microsoft signature on it and
// runs it for the C++ workload; exit codes 0 and 3010 count as success.
std::string BuildVsBuildToolsScript(const std::string& exe_path);

// Downloads the newest LLVM win64 installer from GitHub to `exe_path`
// (escaped here), checks its SHA-256 digest and runs it silently.
std::string BuildLlvmInstallerScript(const std::string& exe_path);

// Downloads the Corvane SDK 0.12.0 release ZIP (tags v0.12.0, 0.12.0, then the
// latest release), checks it against the release's SHA-256 digest and unpacks
// it into `dest_dir`. The two paths are escaped here.
std::string BuildCorvaneSdkScript(const std::string& zip_path, const std::string& dest_dir);

}  // namespace brackenmoore
