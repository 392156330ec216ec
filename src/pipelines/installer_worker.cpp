#include "pipelines/installer_worker.h"

#include <process.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "assets/asset_manager.h"
#include "assets/xdvdfs.h"
#include "game_build/build_outputs.h"
#include "game_build/cmake_build.h"
#include "game_build/desktop_shortcut.h"
#include "game_build/embedded_sources.h"
#include "game_build/sdk_acquisition.h"
#include "game_build/setup_record.h"
#include "game_build/uninstall_entry.h"
#include "pipelines/codegen_input.h"
#include "pipelines/config_backup.h"
#include "pipelines/disk_space.h"
#include "pipelines/made_items.h"
#include "pipelines/run_lock.h"
#include "pipelines/run_log.h"
#include "platform/file_system.h"
#include "platform/locations.h"
#include "platform/system_error_text.h"
#include "platform/text.h"
#include "toolchain/command_line_quoting.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/tool_installer.h"

namespace brackenmoore {

namespace {

std::filesystem::path g_installed_game_executable;

// Reports waiting for each window. `woken` is set once a wake-up message is
// on its way and cleared when the window takes the reports.
struct ReportQueue {
  std::vector<WorkerReport> reports;
  bool woken = false;
};

std::mutex g_queues_mutex;
std::map<HWND, ReportQueue> g_queues;

// Queues `report`; true when the window must still be woken.
bool Enqueue(HWND window, WorkerReport report) {
  std::lock_guard<std::mutex> lock(g_queues_mutex);
  ReportQueue& queue = g_queues[window];
  queue.reports.push_back(std::move(report));
  return !queue.woken;
}

// Posts a wake-up; when it cannot be posted, the next report tries again, or
// the queue goes away with the window.
bool Wake(HWND window, UINT message) {
  const bool posted = PostMessageW(window, message, 0, 0) != FALSE;
  std::lock_guard<std::mutex> lock(g_queues_mutex);
  if (posted) {
    auto it = g_queues.find(window);
    if (it != g_queues.end() && !it->second.reports.empty()) it->second.woken = true;
  } else if (!IsWindow(window)) {
    g_queues.erase(window);
  }
  return posted;
}

// The setup log of the run on this thread, if any: every log line and status
// text the worker reports goes there too.
thread_local RunLog* t_run_log = nullptr;

void Report(HWND window, UINT kind, int value, const std::string& text, bool logged = true) {
  if (t_run_log != nullptr && logged && kind == WM_APP_LOG) AppendRunLog(*t_run_log, text);
  if (t_run_log != nullptr && logged && kind == WM_APP_STATUS) {
    AppendRunLog(*t_run_log, "status: " + text);
  }
  if (!IsWindow(window)) return;
  if (Enqueue(window, WorkerReport{kind, value, text})) Wake(window, WM_APP_LOG);
}

bool HasManifest(const std::filesystem::path& folder) {
  std::error_code ec;
  return !folder.empty() &&
         std::filesystem::is_regular_file(folder / L"brackenmoore_manifest.toml", ec);
}

std::string InvalidGameText(const assets::ValidationReport& report) {
  std::string text = "The selected game files are invalid:\n";
  for (const std::string& error : report.errors) text += "  - " + error + "\n";
  return text + (assets::NamesSeveralImages(report)
                     ? "Choose the .iso file itself with ISO..., then click Install & "
                       "Build again.\n"
                     : "Choose your own Brackenmoore disc image with ISO... or the "
                       "folder extracted from it with Folder..., then click Install & "
                       "Build again.\n");
}

// Where the details of a failed step are.
std::string SeeTheLog() {
  if (t_run_log != nullptr && t_run_log->handle) {
    return " See the log in this window and " + PathToUtf8(t_run_log->file) + " for details.";
  }
  return " See the log in this window for details.";
}

// 1234567 as "1,234,567".
std::string WithThousands(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// "Extracting full game files: 1,234 of 3,054 files (2.1 of 6.7 GiB)...", in
// MiB while the whole is below one GiB.
std::string FullExtractionStatus(const assets::ExtractProgress& progress) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const bool gib = progress.bytes_total >= 1024 * 1024 * 1024;
  const double unit = gib ? kMiB * 1024.0 : kMiB;
  char sizes[64];
  std::snprintf(sizes, sizeof(sizes), "%.1f of %.1f %s", progress.bytes_done / unit,
                progress.bytes_total / unit, gib ? "GiB" : "MiB");
  return "Extracting full game files: " + WithThousands(progress.files_done) + " of " +
         WithThousands(progress.files_total) + " files (" + sizes + ")...";
}

// Counts files and bytes on the status line and moves the bar from 94 to 99
// with the bytes: at the first call, then at most ten times a second, and
// once more when everything is in place.
assets::ExtractProgressCallback FullExtractionProgress(HWND window) {
  using Clock = std::chrono::steady_clock;
  return [window, last = std::optional<Clock::time_point>()](
             const assets::ExtractProgress& progress) mutable {
    const Clock::time_point now = Clock::now();
    const bool finished = progress.files_done == progress.files_total;
    if (last && now - *last < std::chrono::milliseconds(100) && !finished) return;
    last = now;
    const std::uint64_t share = progress.bytes_total == 0
                                    ? (finished ? 5 : 0)
                                    : progress.bytes_done * 5 / progress.bytes_total;
    PostProgress(window, 94 + static_cast<int>(share));
    PostStatus(window, FullExtractionStatus(progress));
  };
}

constexpr wchar_t kRemovalProgramName[] = L"BrackenmooreRecompSetup.exe";

// Keeps a copy of this program in the install folder, which Apps & Features
// runs with --remove, and registers the install there. A folder that holds
// this very program already keeps it as it is. Returns the items made; a
// failure only costs the entry, which the log says.
std::vector<MadeItem> RegisterForRemoval(HWND window, const std::filesystem::path& install_dir) {
  std::vector<MadeItem> made;
  const std::filesystem::path self = ExecutablePath();
  std::filesystem::path program = install_dir / kRemovalProgramName;
  if (self.empty()) return made;
  if (!IsSameOrInside(self, program)) {
    const std::filesystem::path partial = std::filesystem::path(program.native() + L".partial");
    const bool copied =
        CopyFileW(ExtendedLengthPath(self).c_str(), ExtendedLengthPath(partial).c_str(), FALSE) &&
        MoveFileReplacing(partial, program) == 0;
    if (!copied) {
      const std::string reason = SystemErrorMessage(GetLastError());
      DeleteFileIfPresent(partial);
      PostLog(window, "Could not add BrackenmooreRecomp to Apps & Features: copying Setup to " +
                          PathToUtf8(program) + " failed: " + reason);
      return made;
    }
    made.push_back({MadeKind::kFile, program});
  }
  UninstallEntry entry;
  entry.display_version = Utf8ToWide(std::string(ProgramVersion()));
  entry.install_location = install_dir;
  entry.display_icon = install_dir / L"brackenmoore.exe";
  entry.uninstall_string = L"\"" + program.native() + L"\" --remove --data " +
                           QuoteWindowsArgument(install_dir.native());
  entry.estimated_size_kib = (TreeBytes(install_dir) + 1023) / 1024;
  std::string error;
  if (!RegisterUninstallEntry(entry, error)) {
    PostLog(window, "Could not add BrackenmooreRecomp to Apps & Features: " + error);
    return made;
  }
  made.push_back({MadeKind::kUninstallEntry, kUninstallKeyName});
  PostLog(window, "Added BrackenmooreRecomp to Apps & Features (remove it there, or run " +
                      PathToUtf8(program) + " --remove --data \"" + PathToUtf8(install_dir) +
                      "\").");
  return made;
}

// One run of the job; returns the final text and whether it succeeded.
struct Outcome {
  bool success;
  std::string text;
};

Outcome RunJob(HWND window, BuildJobConfig& job) {
  const auto log = [window](const std::string& line) { PostLog(window, line); };
  const auto status = [window](const std::string& text) { PostStatus(window, text); };
  std::string error;

  // 1. Start.
  PostProgress(window, 2);
  PostLog(window, "=== BrackenmooreRecomp Clean-Room Setup & Builder ===");
  // Named only when it is written: otherwise the line that says so stands alone.
  if (t_run_log != nullptr && t_run_log->handle) {
    PostLog(window, "Setup log: " + PathToUtf8(t_run_log->file));
  }

  // 2. Validation comes first: a wrong game stops the run before any tool is
  // installed, downloaded or unpacked.
  PostStatus(window, "Validating Brackenmoore game files (XDVDFS / SHA-256)...");
  const assets::ValidationReport report = assets::ValidateGameSource(job.game_path);
  if (!report.valid) {
    const std::string text = InvalidGameText(report);
    PostLog(window, text);
    return {false, text};
  }
  PostLog(window, "Game files validated: " + PathToUtf8(report.resolved_source));
  PostLog(window, "  default.xex SHA-256: " + report.xex_sha256 +
                      (report.matched_edition.empty() ? " (unrecognized region)"
                                                      : " (" + report.matched_edition + ")"));
  PostLog(window, "  CookedXenon: " + std::to_string(report.cooked_package_count) +
                      " packages, Movies: " + std::to_string(report.movie_count) + " Bink videos");

  // The SDK to use: the chosen folder's wherever it lies, else the cache's,
  // else a download into the chosen folder (the cache when none is chosen
  // or it lies inside the cache).
  const std::filesystem::path sdk_cache = SdkCacheDirectory();
  std::optional<std::filesystem::path> sdk_root = FindChosenCorvaneSdkRoot(job.sdk_path, sdk_cache);
  const bool chosen_sdk_unusable = !job.sdk_path.empty() && !sdk_root;
  if (!sdk_root) sdk_root = FindCachedCorvaneSdkRoot(sdk_cache);
  const bool download_into_cache = job.sdk_path.empty() || IsSameOrInside(job.sdk_path, sdk_cache);
  const std::filesystem::path sdk_folder =
      sdk_root ? *sdk_root : (download_into_cache ? sdk_cache : job.sdk_path);
  const bool sdk_in_cache = IsSameOrInside(sdk_folder, sdk_cache);
  if (chosen_sdk_unusable) {
    PostLog(window,
            NoSdkInFolderLine(job.sdk_path, sdk_root ? "Using the cached SDK " +
                                                           PathToUtf8(*sdk_root) + " instead."
                                                     : "Corvane SDK 0.12.0 is downloaded into " +
                                                           PathToUtf8(sdk_folder) + " instead."));
  }

  // Folders CMake and Ninja cannot build in are refused before any tool
  // runs, each one only when the build will use it.
  const bool unpack_sources = !HasManifest(job.source_root);
  if (unpack_sources) job.source_root = job.install_dir / L"build_src";
  const std::filesystem::path tools_dir = ToolsDirectory();
  error = BuildFoldersProblem(
      {{job.source_root, BuildFolderRole::kWorkspace, "Choose another install folder."},
       {sdk_folder, BuildFolderRole::kSdk,
        sdk_in_cache ? "Set LOCALAPPDATA to another folder." : "Choose another SDK folder."}});
  if (!error.empty()) {
    PostLog(window, "ERROR: " + error);
    return {false, error};
  }

  // An install folder that takes files, and room for the game data, before
  // any long work starts.
  const bool xex_only = job.mount_mode == config::MountMode::kDiscImage;
  const std::filesystem::path game_data_dir = job.install_dir / L"game_data";
  if (!CheckWritableFolder(job.install_dir, error) ||
      !CheckFreeSpace(game_data_dir,
                      GameDataBytesNeeded(report.resolved_source, game_data_dir, xex_only),
                      error)) {
    PostLog(window, "ERROR: " + error);
    return {false, error};
  }

  // What this run may make is recorded before it is made, so that removal
  // takes it back after a failed run too; the user's own game files and SDK
  // folder are named so that they are never taken.
  const bool image = report.source_kind == assets::SourceKind::kIsoFile;
  std::vector<MadeItem> made = RunItems(job.install_dir, job.game_path, report, game_data_dir);
  made.push_back({MadeKind::kFolder, AppDataDirectory()});
  made.push_back({MadeKind::kFolder, tools_dir});
  if (unpack_sources) made.push_back({MadeKind::kTree, job.source_root});
  if (!job.sdk_path.empty() && !IsSameOrInside(job.sdk_path, sdk_cache)) {
    made.push_back({MadeKind::kUserSdk, job.sdk_path});
  }
  if (sdk_root && !sdk_in_cache) made.push_back({MadeKind::kUserSdk, *sdk_root});
  if (!sdk_root && download_into_cache &&
      (!IsFolderAt(sdk_cache) || IsUnfinishedUnpack(sdk_cache))) {
    made.push_back({MadeKind::kTree, sdk_cache});
  }
  RecordMade(job.install_dir, made, log);

  // The tools folder, when CMake or Ninja will come from there (a detection
  // tells, which runs the tools it finds).
  if (UsesPortableToolsFolder(DetectToolchain(tools_dir), tools_dir)) {
    error = BuildFolderProblem(tools_dir, BuildFolderRole::kTools,
                               "Set LOCALAPPDATA to another folder.");
    if (!error.empty()) {
      PostLog(window, "ERROR: " + error);
      return {false, error};
    }
  }

  // One Setup job at a time, held to the end: the temporary scripts and
  // downloads, the tools folder and the SDK cache are shared by every run.
  RunLock run_lock;
  if (!LockSetupRun(run_lock, error)) {
    PostLog(window, "ERROR: " + error);
    return {false, error};
  }

  // 3. Sources: the development tree next to the program, else the embedded
  // ones, and nothing an earlier Setup left beside them.
  FileLock workspace_lock;
  if (unpack_sources) {
    // One build at a time in the workspace, also across Setup windows.
    if (!LockWorkspace(job.source_root, workspace_lock, error)) {
      PostLog(window, "ERROR: " + error);
      return {false, error};
    }
    PostStatus(window, "Unpacking embedded Clean-Room build sources...");
    PostLog(window,
            "Standalone mode: unpacking Clean-Room sources to " + PathToUtf8(job.source_root));
    if (!RefreshWorkspaceSources(job.source_root, log, error)) return {false, error};
  }

  // 4. Tools.
  PostStatus(window, "Checking local build toolchain...");
  ToolchainPaths toolchain;
  const auto tool_stage = [window](double fraction, const std::string& caption) {
    PostProgress(window, std::clamp(static_cast<int>(fraction * 80), 3, 7));
    PostStatus(window, caption);
  };
  // A download's bytes so far show on the status line, not in the setup
  // log, which gets the download's own few lines.
  const auto tool_download = [window](double fraction, const std::string& caption) {
    PostProgress(window, std::clamp(static_cast<int>(fraction * 80), 3, 7));
    Report(window, WM_APP_STATUS, 0, caption, false);
  };
  InstalledTools installed_tools;
  const bool tools_ready = EnsureBuildTools(tools_dir, toolchain, log, status, tool_stage,
                                            tool_download, error, &installed_tools);
  RecordMade(job.install_dir, MadeItemsOf(installed_tools, tools_dir), log);
  if (!tools_ready) {
    PostLog(window, "ERROR: " + error);
    return {false, error};
  }
  PostLog(window, "Toolchain OK: VS Build Tools, Clang++, CMake, and Ninja detected.");
  PostProgress(window, 8);

  // 5. SDK. A cached SDK stays under the cache's rules: used unless Setup's
  // own download there did not finish, which is then replaced.
  if (sdk_root) {
    PostLog(window,
            std::string(sdk_in_cache ? "Using cached Corvane SDK: " : "Using local Corvane SDK: ") +
                PathToUtf8(*sdk_root));
  } else {
    PostLog(window, "Corvane SDK not found locally \xE2\x80\x94 downloading v0.12.0 to: " +
                        PathToUtf8(sdk_folder));
    // The bar moves from 8 towards 14 while the bytes arrive; the bytes
    // show on the status line only, as for the tools.
    const auto sdk_download = [window](double fraction, const std::string& caption) {
      const double part =
          (fraction - kCorvaneSdkStage.from) / (kCorvaneSdkStage.to - kCorvaneSdkStage.from);
      PostProgress(window, std::clamp(8 + static_cast<int>(part * 6), 8, 14));
      Report(window, WM_APP_STATUS, 0, caption, false);
    };
    sdk_root = download_into_cache
                   ? DownloadCorvaneSdkIntoCache(sdk_folder, log, status, sdk_download, error)
                   : DownloadCorvaneSdk(sdk_folder, log, status, sdk_download, error);
    if (!sdk_root) {
      PostLog(window, "ERROR: " + error);
      return {false, error};
    }
    PostLog(window, "Corvane SDK ready at: " + PathToUtf8(*sdk_root));
  }
  PostProgress(window, 14);

  // 6. default.xex for code generation.
  const std::filesystem::path codegen_dir = job.source_root / L"local_game_data";
  if (image) PostStatus(window, "Extracting default.xex locally for Corvane codegen...");
  if (!PlaceXexForCodegen(report, codegen_dir, error)) return {false, error};
  if (image) PostLog(window, "Extracted default.xex locally to: " + PathToUtf8(codegen_dir));
  PostProgress(window, 18);

  // 7. Build.
  PostProgress(window, 22);
  PostStatus(window, "Configuring CMake & recompiling Brackenmoore (approx. 3-5 min)...");
  const auto build_step = [window](int done, int total) {
    PostProgress(window, std::clamp(done * 66 / total + 24, 0, 100));
    PostStatus(window, "Compiling [" + std::to_string(done) + "/" + std::to_string(total) + "]...");
  };
  // Only what this build produces may be installed.
  const std::filesystem::path build_output =
      job.source_root / L"out" / L"build" / L"win-amd64" / L"Release";
  if (!RemovePreviousBuildOutputs(build_output, error)) return {false, error};
  const int code = RunCmakeBuild(toolchain, job.source_root, *sdk_root, log, build_step);
  if (code != 0) {
    return {false, "Build failed with exit code " + std::to_string(code) + "." + SeeTheLog() +
                       FullDriveAdvice(job.source_root)};
  }

  // 8. Install.
  PostProgress(window, 90);
  PostStatus(window, "Installing brackenmoore.exe and runtime DLLs...");
  std::vector<std::filesystem::path> installed;
  if (!InstallBuildOutputs(build_output, job.install_dir, error, &installed)) {
    return {false, error + FullDriveAdvice(job.install_dir)};
  }
  RecordMade(job.install_dir, InstalledItems(job.install_dir, installed), log);
  PostLog(window, "Installed executable & runtime DLLs to: " + PathToUtf8(job.install_dir));
  PostProgress(window, 94);

  // 9. Game data: an image's default.xex (or its whole tree), or the folder itself.
  std::filesystem::path game_data = report.resolved_source;
  if (image) {
    game_data = game_data_dir;
    PostStatus(window, xex_only ? "Preparing direct ISO mount folder..."
                                : "Extracting full game files (~6.7 GiB)...");
    if (!xex_only) {
      assets::XdvdfsResult opened = assets::OpenXdvdfsIso(report.resolved_source);
      if (!opened.ok) return {false, "Failed to prepare runtime game files: " + opened.error};
      // Made here for the system's own words if it cannot be.
      std::string folder_error;
      if (!CreateFolderTree(game_data, folder_error)) {
        return {false,
                "Failed to prepare runtime game files: Failed to create extraction "
                "directory " +
                    PathToUtf8(game_data) + ": " + folder_error};
      }
      for (const std::string& skipped : assets::XdvdfsDuplicateOutputs(opened.image, xex_only)) {
        PostLog(window, "Skipped " + skipped + ": an earlier file on the disc has the same name.");
      }
      if (!assets::ExtractXdvdfsIso(opened.image, game_data, xex_only, error,
                                    FullExtractionProgress(window))) {
        return {false, "Failed to prepare runtime game files: " + error};
      }
    }
    // Whatever else the disc holds (or an earlier run left there), the game
    // gets the default.xex it was built from.
    if (!KeepOnlyValidatedXex(report, game_data) && !PlaceValidatedXex(report, game_data, error)) {
      return {false, "Failed to prepare runtime game files: " + error};
    }
  }

  // 10. config.toml from the job. The settings the window does not show
  // (frame rate, aspect ratio) keep what the file holds, set in the game.
  const std::filesystem::path config_path = job.install_dir / L"config.toml";
  config::UserConfig config = config::LoadUserConfig(config_path).value_or(config::UserConfig());
  config.source_path = report.resolved_source;
  config.data_dir = game_data;
  config.mount_mode = image ? job.mount_mode : config::MountMode::kExtract;
  config.language = job.language;
  config.resolution_scale = job.resolution_scale;
  if (!KeepConfigCopyIfEdited(config_path, log, error)) return {false, error};
  if (!config::SaveUserConfig(
          config_path, config, &error,
          [](const std::filesystem::path& from, const std::filesystem::path& to) {
            return MoveFileReplacing(from, to) == 0;
          })) {
    return {false, "Failed to write config.toml: " + error};
  }
  PostLog(window, "Configuration saved: " + PathToUtf8(config_path));

  // 11-12. Launch target and shortcut.
  g_installed_game_executable = job.install_dir / L"brackenmoore.exe";
  if (job.create_shortcut && CreateDesktopShortcut(g_installed_game_executable, job.install_dir)) {
    PostLog(window, "Created Desktop shortcut: BrackenmooreRecomp.lnk");
    if (const std::optional<std::filesystem::path> shortcut = DesktopShortcutPath()) {
      RecordMade(job.install_dir, {{MadeKind::kShortcut, *shortcut}}, log);
    }
  }

  // 12a. Apps & Features, which removes the install with Setup's copy.
  RecordMade(job.install_dir, RegisterForRemoval(window, job.install_dir), log);

  // 13-14. Done.
  PostProgress(window, 100);
  PostStatus(window, "Done! BrackenmooreRecomp has been built and installed.");
  return {true, "Installation complete!\n\nInstalled to: " + PathToUtf8(job.install_dir) +
                    "\n\nTip: Press [F2] in-game at any time to open the Settings menu (60 FPS, "
                    "720p-5K resolution multiplier, and language)."};
}

struct WorkerStart {
  HWND window;
  BuildJobConfig job;
};

unsigned __stdcall WorkerThread(void* parameter) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
  RunInstallerWorker(start->window, std::move(start->job));
  return 0;
}

}  // namespace

void PostLog(HWND window, const std::string& text) { Report(window, WM_APP_LOG, 0, text); }

void PostStatus(HWND window, const std::string& text) { Report(window, WM_APP_STATUS, 0, text); }

void PostProgress(HWND window, int percentage) {
  Report(window, WM_APP_PROGRESS, std::clamp(percentage, 0, 100), std::string());
}

void PostDone(HWND window, bool success, const std::string& text) {
  if (!IsWindow(window)) return;
  Enqueue(window, WorkerReport{WM_APP_DONE, success ? 1 : 0, text});
  // The window waits for this one: a full message queue only delays it.
  while (!Wake(window, WM_APP_DONE) && IsWindow(window)) Sleep(20);
}

std::vector<WorkerReport> TakeWorkerReports(HWND window) {
  std::lock_guard<std::mutex> lock(g_queues_mutex);
  auto it = g_queues.find(window);
  if (it == g_queues.end()) return {};
  std::vector<WorkerReport> reports = std::move(it->second.reports);
  g_queues.erase(it);
  return reports;
}

const std::filesystem::path& InstalledGameExecutable() { return g_installed_game_executable; }

// The window's choices, for the log's header.
std::string DescribeJob(const BuildJobConfig& job) {
  return "window: game " + PathToUtf8(job.game_path) + ", SDK " + PathToUtf8(job.sdk_path) +
         ", install " + PathToUtf8(job.install_dir) + ", " +
         std::string(config::MountModeCode(job.mount_mode)) + ", language " +
         std::string(config::GameLanguageCode(job.language)) + ", resolution x" +
         std::to_string(job.resolution_scale) + ", shortcut " +
         (job.create_shortcut ? "yes" : "no");
}

void RunInstallerWorker(HWND window, BuildJobConfig job) {
  RunLog log = OpenRunLog(job.install_dir, SourcesFingerprint(), DescribeJob(job),
                          [window](const std::string& message) { PostLog(window, message); });
  t_run_log = &log;
  const Outcome outcome = RunJob(window, job);
  CloseRunLog(log, outcome.success, outcome.text);
  t_run_log = nullptr;
  PostDone(window, outcome.success, outcome.text);
}

bool StartInstallerWorker(HWND window, BuildJobConfig job, HANDLE& thread) {
  auto start = std::make_unique<WorkerStart>(WorkerStart{window, std::move(job)});
  const uintptr_t handle = _beginthreadex(nullptr, 0, WorkerThread, start.get(), 0, nullptr);
  if (handle == 0) return false;
  start.release();  // the thread frees it
  thread = reinterpret_cast<HANDLE>(handle);
  return true;
}

}  // namespace brackenmoore
