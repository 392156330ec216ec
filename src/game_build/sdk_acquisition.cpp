#include "game_build/sdk_acquisition.h"

#include <system_error>

#include "platform/file_system.h"
#include "platform/system_error_text.h"
#include "platform/text.h"
#include "toolchain/powershell_script_text.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/process_runner.h"

namespace brackenmoore {

namespace {

// With an error_code, a path that is missing or cannot be queried gives false instead of an
// exception.
bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

bool IsCorvaneSdkRoot(const std::filesystem::path& folder) {
  // Without the empty check, an empty path would turn into the relative "bin\corvane.exe" and be
  // looked up in the current directory.
  return !folder.empty() && IsRegularFile(folder / L"bin" / L"corvane.exe") &&
         IsRegularFile(folder / L"lib" / L"cmake" / L"corvane" / L"corvaneConfig.cmake");
}

std::optional<std::filesystem::path> FindCorvaneSdkRoot(const std::filesystem::path& folder) {
  if (IsCorvaneSdkRoot(folder)) return folder;
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  // A folder that cannot be listed holds no SDK as far as we can tell.
  std::filesystem::directory_iterator entries(folder, ec);
  // Directory order is unspecified, so with two SDK subfolders either may be returned. Passing ec
  // to increment makes a listing error end the search instead of throwing.
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::error_code status_error;
    if (!entries->is_directory(status_error)) continue;
    if (IsCorvaneSdkRoot(entries->path())) return entries->path();
  }
  return std::nullopt;
}

std::string WhyNoCorvaneSdk(const std::filesystem::path& folder) {
  if (!IsFolderAt(folder)) {
    return IsRegularFileAt(folder) ? "it is not a folder" : "it does not exist";
  }
  const bool exe = IsRegularFile(folder / L"bin" / L"corvane.exe");
  const bool config =
      IsRegularFile(folder / L"lib" / L"cmake" / L"corvane" / L"corvaneConfig.cmake");
  std::string missing;
  if (!exe) missing = "bin\\corvane.exe";
  if (!config) missing += std::string(missing.empty() ? "" : " and ") +
                          "lib\\cmake\\corvane\\corvaneConfig.cmake";
  return "it holds no " + (missing.empty() ? std::string("usable SDK") : missing) +
         ", nor does a folder directly inside it";
}

std::string NoSdkInFolderLine(const std::filesystem::path& folder, const std::string& instead) {
  return "[SDK] The SDK folder " + PathToUtf8(folder) +
         " holds no Corvane SDK: " + WhyNoCorvaneSdk(folder) + ". " + instead;
}

std::optional<std::filesystem::path> DownloadCorvaneSdk(const std::filesystem::path& dest,
                                                        const LogCallback& log,
                                                        const StatusCallback& status,
                                                        std::string& error) {
  return DownloadCorvaneSdk(dest, log, status, nullptr, error);
}

std::optional<std::filesystem::path> DownloadCorvaneSdk(const std::filesystem::path& dest,
                                                        const LogCallback& log,
                                                        const StatusCallback& status,
                                                        const StageProgressCallback& progress,
                                                        std::string& error) {
  std::string folder_error;
  if (!CreateFolderTree(dest, folder_error)) {
    error = "Failed to create Corvane SDK directory: " + folder_error;
    return std::nullopt;
  }
  const std::filesystem::path script_path =
      TemporaryDirectory() / L"brackenmoore_fetch_corvane.ps1";
  const std::filesystem::path zip_path = TemporaryDirectory() / L"corvane-sdk-win-amd64.zip";
  const std::optional<std::string> zip_value = NarrowScriptPath(zip_path);
  const std::optional<std::string> dest_value = NarrowScriptPath(dest);
  if (!zip_value || !dest_value) {
    error = UnscriptablePathError(zip_value ? dest : zip_path);
    return std::nullopt;
  }
  const bool written =
      WriteScriptFile(script_path, BuildCorvaneSdkScript(kGitHubApiBase, *zip_value, *dest_value));

  if (status) status("Downloading Corvane SDK from GitHub Releases...");
  const std::wstring command =
      L"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" + script_path.native() + L"\"";
  const int exit_code =
      !written ? -1
               : RunProcessWithLog(command, dest.native(),
                                   DownloadLineHandler(kCorvaneSdkStage, log, progress));
  DeleteFileIfPresent(script_path);
  DeleteFileIfPresent(zip_path);

  if (exit_code != 0) {
    error = "Automatic Corvane SDK download failed (exit code " + std::to_string(exit_code) +
            "). Check your internet connection or select an existing Corvane SDK folder.";
    return std::nullopt;
  }
  std::optional<std::filesystem::path> root = FindCorvaneSdkRoot(dest);
  if (!root) {
    error = "Corvane SDK archive extracted, but bin/corvane.exe was not found inside: " +
            PathToUtf8(dest);
    return std::nullopt;
  }
  std::string marker_error;
  if (!MarkUnpackFinished(dest, marker_error)) {
    error =
        "Failed to finish the Corvane SDK download in " + PathToUtf8(dest) + ": " + marker_error;
    return std::nullopt;
  }
  return root;
}

std::optional<std::filesystem::path> FindCachedCorvaneSdkRoot(const std::filesystem::path& cache) {
  if (IsUnfinishedUnpack(cache)) return std::nullopt;
  return FindCorvaneSdkRoot(cache);
}

std::optional<std::filesystem::path> FindChosenCorvaneSdkRoot(const std::filesystem::path& folder,
                                                              const std::filesystem::path& cache) {
  if (folder.empty()) return std::nullopt;
  if (IsSameOrInside(folder, cache) && IsUnfinishedUnpack(cache)) return std::nullopt;
  return FindCorvaneSdkRoot(folder);
}

std::optional<std::filesystem::path> DownloadCorvaneSdkIntoCache(const std::filesystem::path& cache,
                                                                 const LogCallback& log,
                                                                 const StatusCallback& status,
                                                                 std::string& error) {
  return DownloadCorvaneSdkIntoCache(cache, log, status, nullptr, error);
}

std::optional<std::filesystem::path> DownloadCorvaneSdkIntoCache(
    const std::filesystem::path& cache, const LogCallback& log, const StatusCallback& status,
    const StageProgressCallback& progress, std::string& error) {
  if (!RemoveUnfinishedUnpack(cache, "[SDK] ", "Corvane SDK download", log, error)) {
    return std::nullopt;
  }
  std::string folder_error;
  if (!CreateFolderTree(cache, folder_error)) {
    error = "Failed to create Corvane SDK directory: " + folder_error;
    return std::nullopt;
  }
  if (!MarkUnpackStarted(cache, folder_error)) {
    error = "Failed to start the Corvane SDK download in " + PathToUtf8(cache) + ": " + folder_error;
    return std::nullopt;
  }
  return DownloadCorvaneSdk(cache, log, status, progress, error);
}

}  // namespace brackenmoore
