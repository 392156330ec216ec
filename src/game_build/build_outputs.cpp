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

constexpr char kGameInUse[] = "brackenmoore.exe is in use; close the game and run Setup again.";

}  // namespace

// A running program's file can be opened for neither writing nor deletion.
bool IsGameInUse(const std::filesystem::path& game) {
  const std::wstring name = ExtendedLengthPath(game);
  const DWORD code = RetryWhileFileHeld([&]() -> unsigned long {
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(handle);
    return ERROR_SUCCESS;
  });
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

bool InstallBuildOutputs(const std::filesystem::path& build_output,
                         const std::filesystem::path& install, std::string& error,
                         std::vector<std::filesystem::path>* installed) {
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

  // A running game keeps its files: nothing is changed while it runs.
  const std::filesystem::path game = install / L"brackenmoore.exe";
  if (IsGameInUse(game)) {
    error = kGameInUse;
    return false;
  }

  // Every new file is copied beside its target first; until they all are,
  // the installed game is untouched.
  std::vector<std::filesystem::path> partials;
  const auto drop_partials = [&partials] {
    for (const std::filesystem::path& partial : partials) DeleteFileIfPresent(partial);
  };
  for (const std::filesystem::path& source : outputs) {
    std::filesystem::path partial = install / source.filename();
    partial += L".partial";
    const std::wstring partial_name = ExtendedLengthPath(partial);
    // One a killed run left behind may be read-only.
    DeleteFileIfPresent(partial);
    // CopyFileW rather than std::filesystem::copy_file: mingw's copy_file
    // refuses to overwrite an existing target. A scanner that holds the
    // fresh copy is waited for.
    const DWORD code = RetryWhileFileHeld([&]() -> unsigned long {
      return CopyFileW(ExtendedLengthPath(source).c_str(), partial_name.c_str(), FALSE)
                 ? ERROR_SUCCESS
                 : GetLastError();
    });
    if (code != ERROR_SUCCESS) {
      error = "Failed to copy " + PathToUtf8(source.filename()) + ": " + SystemErrorMessage(code);
      DeleteFileIfPresent(partial);
      drop_partials();
      return false;
    }
    partials.push_back(partial);
    // The copy keeps the source's attributes: the installed game's files
    // are not left read-only.
    ClearReadOnlyAttribute(partial);
  }

  // Then each replaces its target, a rename within the folder, the game
  // last (the list ends with it): until the game is replaced, the old one
  // stays in place.
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::filesystem::path target = install / outputs[i].filename();
    const DWORD code = MoveFileReplacing(partials[i], target);
    if (code != ERROR_SUCCESS) {
      // A game started since the check above; a folder in the game's place
      // is no game in use.
      const bool game_held =
          target == game && (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                             (code == ERROR_ACCESS_DENIED && IsRegularFileAt(target)));
      error = game_held ? std::string(kGameInUse)
                        : "Failed to copy " + PathToUtf8(outputs[i].filename()) + ": " +
                              SystemErrorMessage(code);
      drop_partials();
      return false;
    }
    if (installed != nullptr) installed->push_back(outputs[i].filename());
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
