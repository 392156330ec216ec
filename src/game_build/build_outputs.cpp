#include "game_build/build_outputs.h"

#include <windows.h>

#include <system_error>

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

  std::filesystem::directory_iterator entries(build_output, ec);
  if (ec) {
    error = "Failed to list build output folder " + PathToUtf8(build_output) + ": " +
            ErrorCodeMessage(ec);
    return false;
  }
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::filesystem::path& source = entries->path();
    std::error_code status_error;
    if (!std::filesystem::is_regular_file(source, status_error) || !IsInstalledOutput(source)) {
      continue;
    }
    const std::filesystem::path target = install / source.filename();
    // CopyFileW rather than std::filesystem::copy_file: mingw's copy_file
    // refuses to overwrite an existing target.
    if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
      error = "Failed to copy " + PathToUtf8(source.filename()) + ": " +
              SystemErrorMessage(GetLastError());
      return false;
    }
  }
  if (ec) {
    error = "Failed to list build output folder " + PathToUtf8(build_output) + ": " +
            ErrorCodeMessage(ec);
    return false;
  }
  return true;
}

}  // namespace brackenmoore
