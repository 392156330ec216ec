#include "pipelines/prepare_mode.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "assets/sha256.h"
#include "assets/xdvdfs.h"
#include "config/user_config.h"
#include "game_build/build_outputs.h"
#include "game_build/cmake_build.h"
#include "game_build/embedded_sources.h"
#include "game_build/sdk_acquisition.h"
#include "pipelines/codegen_input.h"
#include "pipelines/config_backup.h"
#include "pipelines/disk_space.h"
#include "pipelines/made_items.h"
#include "pipelines/run_lock.h"
#include "pipelines/run_log.h"
#include "platform/file_system.h"
#include "platform/locations.h"
#include "platform/std_output.h"
#include "platform/text.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/tool_installer.h"

namespace brackenmoore {

namespace {

// The run's setup log; everything printed goes there too, tagged with its stream.
RunLog* g_run_log = nullptr;
std::string g_last_error;

void Print(StdStream stream, const std::string& line) {
  WriteStdLine(stream, line);
  if (g_run_log != nullptr) {
    AppendRunLog(*g_run_log, (stream == StdStream::kOutput ? "stdout: " : "stderr: ") + line);
  }
}

void WriteLog(const std::string& line) { Print(StdStream::kOutput, line); }

// "progress <fraction> <caption>", the fraction with two decimals.
std::string ProgressLine(double fraction, std::string_view caption) {
  char number[16];
  std::snprintf(number, sizeof(number), "%.2f", std::clamp(fraction, 0.0, 1.0));
  return "progress " + std::string(number) + " " + std::string(caption);
}

// A download's progress line: on standard output about once a second, and
// not in the setup log, which gets the download's own few lines.
void PrintDownloadLine(double fraction, const std::string& caption) {
  WriteStdLine(StdStream::kOutput, ProgressLine(fraction, caption));
}

void Fail(const std::string& error) {
  g_last_error = error;
  Print(StdStream::kError, error);
}

// Absolute even without a temporary folder: the tools run inside it.
std::filesystem::path WorkspaceDirectory() {
  return JoinPath(TemporaryDirectory(), L"brackenmoore_build_src");
}

void RemoveTree(const std::filesystem::path& path) { RemoveFolderTree(path); }

bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr std::string_view kInstalledPrefix = "installed=";

// The stamp's lines after BuildStampText's: one per file the install put in
// place, the game last.
std::string InstalledFilesText(const std::vector<std::filesystem::path>& installed) {
  std::string text;
  for (const std::filesystem::path& name : installed) {
    text += std::string(kInstalledPrefix) + PathToUtf8(name) + "\n";
  }
  return text;
}

// The stamp holds `stamp` and then names the installed files, the game among
// them, and every one of them is still in `install_dir`: a DLL that a
// scanner quarantined or a user deleted means a rebuild. A stamp that names
// no files (an earlier Setup wrote it) vouches for nothing.
bool StampMatches(const std::filesystem::path& install_dir, const std::string& stamp) {
  const std::filesystem::path stamp_path = install_dir / L"build_version.txt";
  if (!IsRegularFile(stamp_path)) return false;
  const std::string text = ReadWholeFile(stamp_path);
  if (text.compare(0, stamp.size(), stamp) != 0) return false;
  bool game = false;
  for (size_t start = stamp.size(); start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (line.substr(0, kInstalledPrefix.size()) != kInstalledPrefix) return false;
    const std::filesystem::path name = Utf8ToPath(line.substr(kInstalledPrefix.size()));
    if (name.empty() || name != name.filename() || !IsRegularFile(install_dir / name)) {
      return false;
    }
    game = game || name == L"brackenmoore.exe";
  }
  return game;
}

std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string joined;
  for (const std::string& error : errors) {
    if (!joined.empty()) joined += ' ';
    joined += error;
  }
  return joined;
}

// The first SDK root among the --sdk folder, CORVANE_SDK and the cache (a
// finished download only).
std::optional<std::filesystem::path> FindLocalSdk(const std::filesystem::path& sdk_path,
                                                  const std::filesystem::path& sdk_cache) {
  if (auto root = FindChosenCorvaneSdkRoot(sdk_path, sdk_cache)) return root;
  if (auto variable = ReadEnvironmentVariable(L"CORVANE_SDK")) {
    if (auto root = FindChosenCorvaneSdkRoot(AbsolutePath(*variable), sdk_cache)) return root;
  }
  return FindCachedCorvaneSdkRoot(sdk_cache);
}

// The game starts from <data>\build\brackenmoore.exe in that folder, and
// CreateProcess takes neither a program nor a working folder of MAX_PATH
// characters or more.
// (The size counts the terminating null, which MAX_PATH counts too.)
constexpr size_t kMaxDataFolderLength = MAX_PATH - std::size(L"\\build\\brackenmoore.exe");

std::string DataFolderProblem(const std::filesystem::path& data_dir) {
  if (data_dir.native().size() <= kMaxDataFolderLength) return {};
  return "The game cannot start from a data folder whose path is longer than " +
         std::to_string(kMaxDataFolderLength) + " characters: " + PathToUtf8(data_dir) +
         ". Choose a shorter data folder.";
}

// Build steps as progress lines, at most one per percentage from 25 to 90
// plus the last step.
StepProgressCallback ThrottledBuildProgress() {
  return [last = 24](int done, int total) mutable {
    const int percentage = done * 66 / total + 24;
    if (percentage <= last && done != total) return;
    last = percentage;
    PrintStageLine(percentage / 100.0,
                   "Compiling [" + std::to_string(done) + "/" + std::to_string(total) + "]...");
  };
}

// An image's default.xex in the game data folder is kept only while it is
// the validated one; a copy from another image or revision is replaced by
// the validated entry.
bool RefreshImageXex(const assets::ValidationReport& report, const std::filesystem::path& game_data,
                     std::string& error) {
  if (KeepOnlyValidatedXex(report, game_data)) return true;
  return PlaceValidatedXex(report, game_data, error);
}

}  // namespace

void PrintStageLine(double fraction, std::string_view caption) {
  Print(StdStream::kOutput, ProgressLine(fraction, caption));
}

std::string BuildStampText(std::string_view sources_fingerprint, std::string_view xex_sha256) {
  return "sources=" + std::string(sources_fingerprint) + "\nxex=" + std::string(xex_sha256) + "\n";
}

namespace {

// config.toml as this run writes it: the user's earlier choices, this game source.
config::UserConfig RuntimeConfig(const assets::ValidationReport& report,
                                 const std::filesystem::path& data_dir) {
  const bool image = report.source_kind == assets::SourceKind::kIsoFile;
  config::UserConfig config;
  if (std::optional<config::UserConfig> existing =
          config::LoadUserConfig(data_dir / L"config.toml")) {
    config = *existing;
  }
  config.source_path = report.resolved_source;
  config.data_dir = image ? data_dir / L"game_data" : report.resolved_source;
  if (!image) config.mount_mode = config::MountMode::kExtract;
  return config;
}

// Whether PrepareRuntimeFiles would change nothing: an image's default.xex
// in the game data folder is the validated one and config.toml holds exactly
// what it would write. Reads only, so a folder the user may not write passes.
bool RuntimeFilesUpToDate(const assets::ValidationReport& report,
                          const std::filesystem::path& data_dir) {
  if (report.source_kind == assets::SourceKind::kIsoFile) {
    const std::filesystem::path xex = data_dir / L"game_data" / L"default.xex";
    if (report.xex_sha256.empty() || !IsRegularFile(xex) ||
        assets::ComputeFileSha256(xex) != report.xex_sha256) {
      return false;
    }
  }
  const std::filesystem::path config_path = data_dir / L"config.toml";
  return IsRegularFile(config_path) &&
         ReadWholeFile(config_path) == config::UserConfigText(RuntimeConfig(report, data_dir));
}

}  // namespace

bool PrepareRuntimeFiles(const assets::ValidationReport& report,
                         const std::filesystem::path& data_dir, std::string& error) {
  if (report.source_kind == assets::SourceKind::kIsoFile &&
      !RefreshImageXex(report, data_dir / L"game_data", error)) {
    return false;
  }
  const std::filesystem::path config_path = data_dir / L"config.toml";
  if (!KeepConfigCopyIfEdited(config_path, WriteLog, error)) return false;
  return config::SaveUserConfig(
      config_path, RuntimeConfig(report, data_dir), &error,
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return MoveFileReplacing(from, to) == 0;
      });
}

namespace {

int RunPrepareSteps(const std::filesystem::path& game_path, const std::filesystem::path& data_dir,
                    const std::filesystem::path& sdk_path) {
  const std::filesystem::path install_dir = data_dir / L"build";
  const std::filesystem::path cache_dir = data_dir / L"cache";
  const std::filesystem::path workspace = WorkspaceDirectory();
  std::string error;

  // 2-3. Validation.
  PrintStageLine(0.02, "Validating Brackenmoore game files...");
  const assets::ValidationReport report = assets::ValidateGameSource(game_path);
  if (!report.valid) {
    g_last_error = "wrong-input game " + JoinErrors(report.errors);
    WriteLog(g_last_error);
    Print(StdStream::kError, assets::NamesSeveralImages(report)
                                 ? "Pass the .iso file itself with --game <file>."
                                 : "Pass your own Brackenmoore disc image (.iso) or the folder "
                                   "extracted from it with --game <path>.");
    return 1;
  }

  // A data folder the game can start from, before anything else.
  const std::filesystem::path game_data = data_dir / L"game_data";
  error = DataFolderProblem(data_dir);
  if (!error.empty()) {
    Fail(error);
    return 1;
  }

  // One Setup job at a time, held to the end. The refresh below takes it
  // too: it writes config.toml and the game data that a build may be writing.
  RunLock run_lock;
  if (!LockSetupRun(run_lock, error)) {
    Fail(error);
    return 1;
  }

  // 4. Nothing to build when the installed game matches these sources and
  // this default.xex; nothing to write either when the runtime files are
  // already what they would become (a finished folder the user may not write).
  const std::string stamp = BuildStampText(SourcesFingerprint(), report.xex_sha256);
  const bool built = StampMatches(install_dir, stamp);
  if (built && RuntimeFilesUpToDate(report, data_dir)) {
    PrintStageLine(1.0, "Already built");
    return 0;
  }

  // A data folder that takes files, and room for the game data, before any
  // long work starts.
  if (!CheckWritableFolder(data_dir, error) ||
      !CheckFreeSpace(game_data, GameDataBytesNeeded(report.resolved_source, game_data, true),
                      error)) {
    Fail(error);
    return 1;
  }

  // What this run may make here is recorded before it is made, so that
  // --remove takes it back after a failed run too; the user's own game files
  // are named so that they are never taken.
  std::vector<MadeItem> made = RunItems(data_dir, game_path, report, game_data);
  for (const std::filesystem::path& folder : {install_dir, cache_dir, cache_dir / L"tools"}) {
    made.push_back({MadeKind::kFolder, folder});
  }
  made.push_back({MadeKind::kFile, install_dir / L"build_version.txt"});
  RecordMade(data_dir, made, WriteLog);
  if (built) {
    if (!PrepareRuntimeFiles(report, data_dir, error)) {
      Fail(error);
      return 1;
    }
    PrintStageLine(1.0, "Already built");
    return 0;
  }

  // The SDK folder to use, when there is one already; else it is downloaded
  // into the cache after the tools.
  const std::filesystem::path sdk_cache = cache_dir / L"corvane-sdk";
  std::optional<std::filesystem::path> sdk_root = FindLocalSdk(sdk_path, sdk_cache);
  const bool own_sdk = sdk_root && !IsSameOrInside(*sdk_root, sdk_cache);
  if (own_sdk) RecordMade(data_dir, {{MadeKind::kUserSdk, *sdk_root}}, WriteLog);
  if (!sdk_path.empty() && !IsSameOrInside(sdk_path, sdk_cache)) {
    RecordMade(data_dir, {{MadeKind::kUserSdk, sdk_path}}, WriteLog);
  }
  // A folder the user named that holds no SDK is said, with what is used instead.
  const auto variable = ReadEnvironmentVariable(L"CORVANE_SDK");
  for (const std::filesystem::path& named :
       {sdk_path, variable ? AbsolutePath(*variable) : std::filesystem::path()}) {
    if (named.empty() || FindChosenCorvaneSdkRoot(named, sdk_cache)) continue;
    WriteLog(NoSdkInFolderLine(named, sdk_root ? "Using " + PathToUtf8(*sdk_root) + " instead."
                                               : "Corvane SDK 0.12.0 is downloaded into " +
                                                     PathToUtf8(sdk_cache) + " instead."));
    break;
  }

  // Folders CMake and Ninja cannot build in are refused before any tool
  // runs; the tools folder only when CMake or Ninja will come from there
  // (a detection tells, which runs the tools it finds).
  const std::filesystem::path tools_dir = cache_dir / L"tools";
  error = BuildFoldersProblem(
      {{workspace, BuildFolderRole::kWorkspace, "Choose another temporary folder (TEMP)."},
       {sdk_root.value_or(sdk_cache), BuildFolderRole::kSdk,
        own_sdk ? "Choose another SDK folder." : "Choose another data folder."}});
  if (error.empty() && UsesPortableToolsFolder(DetectToolchain(tools_dir), tools_dir)) {
    error = BuildFolderProblem(tools_dir, BuildFolderRole::kTools, "Choose another data folder.");
  }
  if (!error.empty()) {
    Fail(error);
    return 1;
  }

  // One build at a time in the workspace: a second run would delete the
  // first one's files and install what the first one built.
  FileLock workspace_lock;
  if (!LockWorkspace(workspace, workspace_lock, error)) {
    Fail(error);
    return 1;
  }

  // 5. A rebuild starts without a stamp, so an interrupted one never looks finished.
  DeleteFileIfPresent(install_dir / L"build_version.txt");
  RemoveTree(workspace);

  // 6. Tools.
  ToolchainPaths toolchain;
  InstalledTools installed_tools;
  const bool tools_ready = EnsureBuildTools(tools_dir, toolchain, WriteLog, nullptr, PrintStageLine,
                                            PrintDownloadLine, error, &installed_tools);
  RecordMade(data_dir, MadeItemsOf(installed_tools, tools_dir), WriteLog);
  if (!tools_ready) {
    Fail(error);
    return 1;
  }

  // 7. SDK.
  if (!sdk_root) {
    PrintStageLine(0.10, "Downloading Corvane SDK v0.12.0...");
    if (!IsFolderAt(sdk_cache) || IsUnfinishedUnpack(sdk_cache)) {
      RecordMade(data_dir, {{MadeKind::kTree, sdk_cache}}, WriteLog);
    }
    sdk_root = DownloadCorvaneSdkIntoCache(sdk_cache, WriteLog, nullptr, PrintDownloadLine, error);
    if (!sdk_root) {
      Fail(error);
      return 1;
    }
  }

  // 8-13 run in the workspace, which goes away on failure as on success.
  const auto fail_in_workspace = [&](const std::string& message) {
    Fail(message);
    RemoveTree(workspace);
    return 1;
  };

  // 8. Sources.
  PrintStageLine(0.16, "Unpacking Clean-Room build sources...");
  if (!ExtractEmbeddedCleanRoomSources(workspace, WriteLog, error)) {
    return fail_in_workspace(error);
  }

  // 9. default.xex for code generation.
  PrintStageLine(0.20, "Extracting default.xex for Corvane codegen...");
  if (!PlaceXexForCodegen(report, workspace / L"local_game_data", error)) {
    return fail_in_workspace(error);
  }

  // 10. Build; only what it produces may be installed.
  PrintStageLine(0.24, "Configuring CMake & recompiling Brackenmoore...");
  const std::filesystem::path build_output =
      workspace / L"out" / L"build" / L"win-amd64" / L"Release";
  if (!RemovePreviousBuildOutputs(build_output, error)) return fail_in_workspace(error);
  const int code =
      RunCmakeBuild(toolchain, workspace, *sdk_root, WriteLog, ThrottledBuildProgress());
  if (code != 0) {
    const std::string full_drive = FullDriveAdvice(workspace);
    fail_in_workspace("Build failed with exit code " + std::to_string(code) + ".");
    if (!full_drive.empty()) Print(StdStream::kError, full_drive.substr(1));
    return 1;
  }

  // 11. Install.
  PrintStageLine(0.92, "Installing recompiled binary...");
  std::vector<std::filesystem::path> installed;
  if (!InstallBuildOutputs(build_output, install_dir, error, &installed)) {
    return fail_in_workspace(error + FullDriveAdvice(install_dir));
  }
  RecordMade(data_dir, InstalledItems(install_dir, installed), WriteLog);

  // 12. Game data and config.toml.
  if (!PrepareRuntimeFiles(report, data_dir, error)) {
    return fail_in_workspace(error);
  }

  // 13. The stamp comes last.
  const std::filesystem::path stamp_path = install_dir / L"build_version.txt";
  {
    std::ofstream out(stamp_path, std::ios::binary | std::ios::trunc);
    out << stamp << InstalledFilesText(installed);
    out.close();
    if (!out) {
      return fail_in_workspace("Failed to write build version stamp: " + PathToUtf8(stamp_path));
    }
  }

  // 14. Done.
  RemoveTree(workspace);
  PrintStageLine(1.0, "Done");
  return 0;
}

}  // namespace

int RunPrepareMode(const std::filesystem::path& game_path, const std::filesystem::path& data_path,
                   const std::filesystem::path& sdk_path) {
  // 1. Data folder, and the run's entry in its setup log.
  const std::filesystem::path data_dir = ResolveDataDirectory(data_path);
  // The workspace is deleted before and after every build: a data folder
  // there is refused before anything is written.
  const std::filesystem::path workspace = WorkspaceDirectory();
  if (IsSameOrInside(data_dir, workspace) || IsSameOrInside(workspace, data_dir)) {
    Fail("The data folder cannot be the build workspace, lie inside it or contain it: " +
         PathToUtf8(data_dir));
    return 1;
  }
  std::string folder_error;
  CreateFolderTree(data_dir, folder_error);  // a failure shows in the step that writes there
  RunLog log =
      OpenRunLog(data_dir, SourcesFingerprint(), PathToUtf8(GetCommandLineW()),
                 [](const std::string& message) { WriteStdLine(StdStream::kError, message); });
  g_run_log = &log;
  g_last_error.clear();
  const int code = RunPrepareSteps(game_path, data_dir, sdk_path);
  CloseRunLog(log, code == 0, code == 0 ? "exit code 0" : "exit code 1: " + g_last_error);
  g_run_log = nullptr;
  return code;
}

}  // namespace brackenmoore
