/*
 * Writes generated PowerShell scripts to the temporary folder, runs them, and uses them to unpack
 * portable tools into their own folders. A download passes from an InstallPortable function
 * through DownloadPortableRelease to DownloadPortableTool, which builds the script text and hands
 * it to RunTempPowerShellScript. Two marker files in the destination folder carry state from one
 * run of the program to the next: one is written before unpacking and the other after it, which
 * tells an interrupted unpack from a complete one.
 */
#include "toolchain/powershell_scripts.h"

#include <windows.h>

#include <fstream>
#include <string_view>
#include <system_error>

#include "assets/text_encoding.h"
#include "platform/file_system.h"
#include "platform/system_error_text.h"
#include "toolchain/powershell_script_text.h"
#include "toolchain/process_runner.h"

namespace brackenmoore {

namespace {

namespace fs = std::filesystem;

// The tool name serves twice, in messages and as the subfolder: "cmake" is unpacked into
// tools_dir\cmake.
bool DownloadPortableRelease(const PortableToolRelease& release, const DownloadStage& stage,
                             const fs::path& tools_dir, const LogCallback& log,
                             const StageProgressCallback& progress, std::string& error) {
  return DownloadPortableTool(release.tool, std::string(kGitHubApiBase) + release.release_path,
                              release.asset_pattern, tools_dir / release.tool, stage, log, progress,
                              error);
}

}  // namespace

bool WriteScriptFile(const std::filesystem::path& file, const std::string& script) {
  // Binary mode, because ToScriptFileBytes has already produced CR LF; text mode would expand each
  // LF again and store CR CR LF.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << ToScriptFileBytes(script);
  // Closing flushes the buffered bytes, so a write that fails only then, on a full disk for
  // example, still shows in the state returned next.
  out.close();
  return static_cast<bool>(out);
}

fs::path TemporaryDirectory() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec) return temp;
  // Absolute, because the scripts and tools run in other working folders.
  temp = fs::current_path(ec);
  // Empty when both lookups failed; a file name joined to it is then relative to the current
  // folder.
  return ec ? fs::path() : temp;
}

std::string UnscriptablePathError(const fs::path& path) {
  return "This path cannot be written into a PowerShell script in the system code page: " +
         assets::PathToUtf8(path);
}

bool RunTempPowerShellScript(const std::wstring& script_name, const std::string& script,
                             const fs::path& working_dir, const LogCallback& log, int& exit_code) {
  const fs::path temp = TemporaryDirectory();
  const fs::path script_path = temp / script_name;
  if (!WriteScriptFile(script_path, script)) {
    // Opening creates or truncates the file before the text is written, so a failed write can
    // leave part of a script behind.
    DeleteFileIfPresent(script_path);
    exit_code = -1;
    return false;
  }

  const std::wstring command_line =
      L"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" + script_path.native() + L"\"";
  const fs::path& run_in = working_dir.empty() ? temp : working_dir;
  // RunProcessWithLog needs a callable handler, so an unset `log` is dealt with inside the lambda.
  // The call returns after PowerShell has exited, so the script file can be deleted right after
  // it.
  exit_code = RunProcessWithLog(command_line, run_in.native(), [&log](const std::string& line) {
    if (!line.empty() && log) log(line);
  });
  DeleteFileIfPresent(script_path);
  return exit_code == 0;
}

// An empty folder is ruled out first: joined with the marker name it would give a relative path
// and test the current folder instead.
bool IsUnpackFinished(const fs::path& folder) {
  return !folder.empty() && IsRegularFileAt(folder / kUnpackFinishedMarker);
}

bool IsUnfinishedUnpack(const fs::path& folder) {
  return !folder.empty() && IsRegularFileAt(folder / kUnpackStartedMarker) &&
         !IsUnpackFinished(folder);
}

namespace {

bool WriteMarker(const fs::path& marker_path, std::string_view text, std::string& error) {
  const std::wstring marker = ExtendedLengthPath(marker_path);
  // CREATE_ALWAYS replaces a marker left by an earlier attempt, so marking the same folder again
  // works.
  HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = SystemErrorMessage(GetLastError());
    return false;
  }
  const DWORD size = static_cast<DWORD>(text.size());
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), size, &written, nullptr) && written == size;
  // Read before CloseHandle and DeleteFileW, which may change the thread's last error.
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  if (!ok) {
    error = SystemErrorMessage(code);
    // Readers test whether a marker exists, not what it says, so one written only in part would
    // count if it stayed.
    DeleteFileW(marker.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool MarkUnpackStarted(const fs::path& folder, std::string& error) {
  return WriteMarker(folder / kUnpackStartedMarker,
                     "Being unpacked by BrackenmooreRecomp Setup.\r\n", error);
}

bool MarkUnpackFinished(const fs::path& folder, std::string& error) {
  // Written before the started marker is deleted: a run that ends between the two steps leaves
  // both, which counts as finished. The reverse order could leave neither, and a complete unpack
  // would then look like a folder Setup did not fill.
  if (!WriteMarker(folder / kUnpackFinishedMarker,
                   "Unpacked completely by BrackenmooreRecomp Setup.\r\n", error)) {
    return false;
  }
  DeleteFileIfPresent(folder / kUnpackStartedMarker);  // the finished marker wins anyway
  return true;
}

bool RemoveUnfinishedUnpack(const fs::path& folder, const std::string& tag, const std::string& what,
                            const LogCallback& log, std::string& error) {
  // Having nothing to remove is success: a folder that does not exist, holds no started marker or
  // is finished passes untouched.
  if (!IsUnfinishedUnpack(folder)) return true;
  if (log) {
    log(tag + "Removing the unfinished " + what + " left in " + assets::PathToUtf8(folder) + "...");
  }
  if (const DWORD code = RemoveFolderTree(folder)) {
    error = "Failed to remove the unfinished " + what + " in " + assets::PathToUtf8(folder) + ": " +
            SystemErrorMessage(code);
    return false;
  }
  return true;
}

// The steps depend on their order: clear an unfinished unpack, create the folder, mark it started,
// run the script, mark it finished. A failure after the started marker is written leaves that
// marker there, so the next call removes the folder and begins afresh.
bool DownloadPortableTool(const std::string& tool, const std::string& api_url,
                          const std::string& asset_pattern, const fs::path& dest_dir,
                          const DownloadStage& stage, const LogCallback& log,
                          const StageProgressCallback& progress, std::string& error) {
  // Only called when detection found no finished install there.
  if (!RemoveUnfinishedUnpack(dest_dir, "[TOOLS] ", "portable " + tool + " install", log, error)) {
    return false;
  }
  std::string folder_error;
  if (!CreateFolderTree(dest_dir, folder_error)) {
    error = "Failed to create " + tool + " directory: " + folder_error;
    return false;
  }
  if (!MarkUnpackStarted(dest_dir, folder_error)) {
    error = "Failed to start the portable " + tool + " install in " +
            assets::PathToUtf8(dest_dir) + ": " + folder_error;
    return false;
  }

  const fs::path zip_path =
      TemporaryDirectory() / (L"brackenmoore_" + assets::Utf8ToWide(tool) + L".zip");
  const std::optional<std::string> zip_text = NarrowScriptPath(zip_path);
  const std::optional<std::string> dest_text = NarrowScriptPath(dest_dir);
  if (!zip_text || !dest_text) {
    // When neither path can be represented, the archive's is the one reported.
    error = UnscriptablePathError(zip_text ? dest_dir : zip_path);
    return false;
  }
  const std::string script =
      BuildPortableToolScript(tool, api_url, asset_pattern, *zip_text, *dest_text);

  int exit_code = -1;
  const bool ok =
      RunTempPowerShellScript(L"brackenmoore_install_" + assets::Utf8ToWide(tool) + L".ps1", script,
                              dest_dir, DownloadLineHandler(stage, log, progress), exit_code);
  DeleteFileIfPresent(zip_path);
  if (!ok) {
    error = "Automatic download of portable " + tool + " failed (exit code " +
            std::to_string(exit_code) + ").";
    return false;
  }
  std::string marker_error;
  // A failure here fails the whole install although the files are unpacked, because without this
  // marker the folder still counts as unfinished.
  if (!MarkUnpackFinished(dest_dir, marker_error)) {
    error = "Failed to finish the portable " + tool + " install in " +
            assets::PathToUtf8(dest_dir) + ": " + marker_error;
    return false;
  }
  return true;
}

bool InstallPortableCmake(const fs::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, const StageProgressCallback& progress,
                          std::string& error) {
  if (status) status("Downloading portable CMake...");
  return DownloadPortableRelease(kPortableCmakeRelease, kPortableCmakeStage, tools_dir, log,
                                 progress, error);
}

bool InstallPortableNinja(const fs::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, const StageProgressCallback& progress,
                          std::string& error) {
  if (status) status("Downloading portable Ninja...");
  return DownloadPortableRelease(kPortableNinjaRelease, kPortableNinjaStage, tools_dir, log,
                                 progress, error);
}

bool InstallPortableCmake(const fs::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, std::string& error) {
  return InstallPortableCmake(tools_dir, log, status, nullptr, error);
}

bool InstallPortableNinja(const fs::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, std::string& error) {
  return InstallPortableNinja(tools_dir, log, status, nullptr, error);
}

}  // namespace brackenmoore
