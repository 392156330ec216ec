#include "game_build/embedded_sources.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "game_build/embedded_source_archive.h"
#include "platform/file_system.h"
#include "platform/system_error_text.h"
#include "platform/text.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/process_runner.h"
#include "toolchain/toolchain_detection.h"

namespace brackenmoore {

namespace {

bool HasManifest(const std::filesystem::path& dest) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dest / L"brackenmoore_manifest.toml", ec);
}

// For a value between single quotes on a PowerShell command line. Windows
// PowerShell also ends such strings at the typographic quotes U+2018..U+201B,
// so those are doubled too.
std::wstring EscapeSingleQuoted(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\'' || (c >= L'\u2018' && c <= L'\u201B')) out += c;
    out += c;
  }
  return out;
}

}  // namespace

std::span<const unsigned char> EmbeddedSourceArchive() {
  return std::span<const unsigned char>(kEmbeddedSourceArchive, kEmbeddedSourceArchiveSize);
}

std::string_view SourcesFingerprint() { return kSourcesFingerprint; }

bool ExtractSourceArchive(std::span<const unsigned char> archive, const std::filesystem::path& dest,
                          const LogCallback& log, std::string& error) {
  std::string folder_error;
  if (!CreateFolderTree(dest, folder_error)) {
    error = "Failed to create build workspace directory: " + folder_error;
    return false;
  }

  // Absolute even without a temporary folder: tar and PowerShell run in `dest`.
  const std::filesystem::path zip_path = TemporaryDirectory() / L"brackenmoore_cleanroom_src.zip";
  {
    std::ofstream out(zip_path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      error = "Failed to write temporary source archive: " + PathToUtf8(zip_path);
      return false;
    }
    out.write(reinterpret_cast<const char*>(archive.data()),
              static_cast<std::streamsize>(archive.size()));
    if (!out) {
      error = "Failed to flush temporary source archive.";
      return false;
    }
  }

  const auto forward = [&](const std::string& line) {
    if (!line.empty() && log) log(line);
  };
  int exit_code = -1;
  bool extracted = false;
  const bool tar_found = FindOnPath(L"tar.exe").has_value();
  if (tar_found) {
    exit_code = RunProcessWithLog(
        L"tar.exe -xmf \"" + zip_path.native() + L"\" -C \"" + dest.native() + L"\"",
        dest.native(), forward);
    extracted = exit_code == 0 && HasManifest(dest);
  }
  if (!extracted) {
    // "[" and "]" in folder names are wildcards to -Path: the archive is
    // named literally, and the destination (made above, and taken by
    // Expand-Archive only as a pattern) escaped.
    if (tar_found && log) {
      log("[SETUP] tar.exe extraction failed (exit code " + std::to_string(exit_code) +
          "); falling back to PowerShell Expand-Archive...");
    }
    exit_code = RunProcessWithLog(
        L"powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"Expand-Archive "
        L"-LiteralPath '" +
            EscapeSingleQuoted(zip_path.native()) +
            L"' -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape('" +
            EscapeSingleQuoted(dest.native()) + L"')) -Force\"",
        dest.native(), forward);
    extracted = exit_code == 0 && HasManifest(dest);
  }
  DeleteFileIfPresent(zip_path);

  if (!extracted) {
    error = "Failed to extract embedded Clean-Room build sources (exit code " +
            std::to_string(exit_code) + ").";
    return false;
  }
  return true;
}

bool ExtractEmbeddedCleanRoomSources(const std::filesystem::path& dest,
                                     const LogCallback& log, std::string& error) {
  return ExtractSourceArchive(EmbeddedSourceArchive(), dest, log, error);
}

namespace {

// Which sources CMake's build folder inside a workspace was made from.
std::filesystem::path BuildFolderSourcesFile(const std::filesystem::path& workspace) {
  return workspace / kWorkspaceBuildFolder / L"brackenmoore_sources.txt";
}

std::string ReadSmallFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

bool RefreshWorkspaceSources(const std::filesystem::path& workspace, const LogCallback& log,
                             std::string& error) {
  // Whatever an earlier Setup unpacked or built here goes first: the game's
  // build takes every source file it finds, so a file that these sources no
  // longer have would still be compiled in.
  const bool keep_build_folder =
      ReadSmallFile(BuildFolderSourcesFile(workspace)) == SourcesFingerprint();
  std::error_code ec;
  std::filesystem::directory_iterator entries(workspace, ec);
  std::vector<std::filesystem::path> stale;
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (keep_build_folder && entries->path().filename() == kWorkspaceBuildFolder) continue;
    stale.push_back(entries->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    error = "Failed to clean the build workspace " + PathToUtf8(workspace) + ": " +
            ErrorCodeMessage(ec);
    return false;
  }
  for (const std::filesystem::path& entry : stale) {
    unsigned long code = 0;
    if (IsFolderAt(entry)) {
      code = RemoveFolderTree(entry);
    } else {
      code = DeleteFileIfPresent(entry);
    }
    if (code != 0) {
      error = "Failed to clean the build workspace: " + PathToUtf8(entry) + ": " +
              SystemErrorMessage(code);
      return false;
    }
  }

  if (!ExtractEmbeddedCleanRoomSources(workspace, log, error)) return false;

  // Recorded for the next run's decision; without it the folder is rebuilt.
  std::string folder_error;
  const std::filesystem::path sources_file = BuildFolderSourcesFile(workspace);
  if (CreateFolderTree(sources_file.parent_path(), folder_error)) {
    std::ofstream out(sources_file, std::ios::binary | std::ios::trunc);
    out << SourcesFingerprint();
  }
  return true;
}

}  // namespace brackenmoore
