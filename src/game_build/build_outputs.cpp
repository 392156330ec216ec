#include "game_build/build_outputs.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "platform/system_error_text.h"
#include "platform/text.h"

namespace brackenmoore {

namespace {

// Byte-exact: "Brackenmoore.exe" or "x.Dll" are build leftovers, not outputs.
bool IsInstalledOutput(const std::filesystem::path& file) {
  const std::wstring name = file.filename().native();
  const std::wstring extension = file.extension().native();
  return name == L"brackenmoore.exe" || extension == L".dll" || extension == L".DLL";
}

// The installable files directly inside `build_output`, the game last.
bool ListOutputs(const std::filesystem::path& build_output,
                 std::vector<std::filesystem::path>& outputs, std::string& error) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(build_output, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::filesystem::path& source = entries->path();
    std::error_code status_error;
    if (std::filesystem::is_regular_file(source, status_error) && IsInstalledOutput(source)) {
      outputs.push_back(source);
    }
  }
  if (ec) {
    error = "Failed to list build output folder " + PathToUtf8(build_output) + ": " +
            ErrorCodeMessage(ec);
    return false;
  }
  std::stable_partition(outputs.begin(), outputs.end(), [](const std::filesystem::path& file) {
    return file.filename() != L"brackenmoore.exe";
  });
  return true;
}

}  // namespace

bool InstallBuildOutputs(const std::filesystem::path& build_output,
                         const std::filesystem::path& install, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(build_output / L"brackenmoore.exe", ec)) {
    error = "Build succeeded, but brackenmoore.exe was not found in: " + PathToUtf8(build_output);
    return false;
  }
  std::string folder_error;
  if (!CreateFolderTree(install, folder_error)) {
    error = "Failed to create output directory: " + folder_error;
    return false;
  }
  std::vector<std::filesystem::path> outputs;
  if (!ListOutputs(build_output, outputs, error)) return false;

  // The previous game goes first: until the new one is in place the folder
  // holds no game, so a stop midway never leaves the old game to run with
  // new DLLs, and the launcher reads the folder as not built.
  if (const DWORD code = DeleteFileIfPresent(install / L"brackenmoore.exe")) {
    error = "Failed to copy brackenmoore.exe: " + SystemErrorMessage(code);
    return false;
  }

  for (const std::filesystem::path& source : outputs) {
    const std::filesystem::path target = install / source.filename();
    std::filesystem::path partial = target;
    partial += L".partial";
    // CopyFileW rather than std::filesystem::copy_file: mingw's copy_file
    // refuses to overwrite an existing target. A scanner that holds the
    // target or the fresh copy is waited for.
    DWORD code = RetryWhileFileHeld([&]() -> unsigned long {
      return CopyFileW(ExtendedLengthPath(source).c_str(), ExtendedLengthPath(partial).c_str(),
                       FALSE)
                 ? ERROR_SUCCESS
                 : GetLastError();
    });
    if (code == ERROR_SUCCESS) code = MoveFileReplacing(partial, target);
    if (code != ERROR_SUCCESS) {
      error = "Failed to copy " + PathToUtf8(source.filename()) + ": " + SystemErrorMessage(code);
      DeleteFileIfPresent(partial);
      return false;
    }
  }
  return true;
}

bool RemovePreviousBuildOutputs(const std::filesystem::path& build_output, std::string& error) {
  std::vector<std::filesystem::path> outputs;
  std::error_code ec;
  if (!std::filesystem::is_directory(build_output, ec)) return true;
  if (!ListOutputs(build_output, outputs, error)) return false;
  for (const std::filesystem::path& file : outputs) {
    if (const DWORD code = DeleteFileIfPresent(file)) {
      error = "Failed to remove the previous build output " + PathToUtf8(file) + ": " +
              SystemErrorMessage(code);
      return false;
    }
  }
  return true;
}

}  // namespace brackenmoore
