/*
 * Finds the build tools and installs those that detection does not report, one after another,
 * until the toolchain is complete or a step fails. EnsureBuildTools drives this: it detects,
 * installs one tool, detects again and lets the new result decide about the next step. Visual
 * Studio Build Tools and LLVM come from installers run through RunInstallerScript, with winget
 * tried first for LLVM, while CMake and Ninja are unpacked into the tools folder. An optional
 * record tells the caller which tools this run added.
 */
#include "toolchain/tool_installer.h"

#include <system_error>

#include "assets/text_encoding.h"
#include "platform/file_system.h"
#include "toolchain/powershell_script_text.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/process_runner.h"

namespace brackenmoore {

namespace {

namespace fs = std::filesystem;

void Send(const LogCallback& callback, const std::string& text) {
  if (callback) callback(text);
}

void RemoveQuietly(const fs::path& file) { DeleteFileIfPresent(file); }

// Runs an installer script that downloads from `source` (passed on to
// `build_script`) to `download` in the temporary folder, and deletes the
// download afterwards whatever happened.
bool RunInstallerScript(const std::wstring& script_name, const fs::path& download,
                        std::string (*build_script)(const std::string&, const std::string&),
                        const std::string& source, const LogCallback& log, int& exit_code,
                        std::string& error) {
  // Two kinds of failure leave here: a path that cannot be written into a script sets `error` and
  // leaves `exit_code` alone, while a failed script sets `exit_code` and leaves `error` alone. The
  // callers choose their message by whether `error` is empty.
  const std::optional<std::string> download_text = NarrowScriptPath(download);
  if (!download_text) {
    error = UnscriptablePathError(download);
    return false;
  }
  const bool ok = RunTempPowerShellScript(script_name, build_script(source, *download_text),
                                          TemporaryDirectory(), log, exit_code);
  RemoveQuietly(download);
  return ok;
}

// Programs cannot be started from paths of MAX_PATH characters or more:
// portable tools that deep could be neither found nor used, so none is
// installed there. Visual Studio and LLVM go to their own folders.
bool PortableToolsCanRunIn(const fs::path& tools_dir, std::string& error) {
  // The length is counted in UTF-16 units, and a folder of exactly kMaxToolsFolderLength still
  // passes.
  if (tools_dir.native().size() <= kMaxToolsFolderLength) return true;
  error = "The tools folder is too deep for the build tools (" +
          std::to_string(tools_dir.native().size()) + " characters, at most " +
          std::to_string(kMaxToolsFolderLength) +
          "); choose a shorter data or install folder: " + assets::PathToUtf8(tools_dir);
  return false;
}

}  // namespace

bool EnsureBuildTools(const fs::path& tools_dir, ToolchainPaths& paths, const LogCallback& log,
                      const StatusCallback& status, const StageProgressCallback& progress,
                      std::string& error) {
  return EnsureBuildTools(tools_dir, paths, log, status, progress, nullptr, error);
}

// `paths` is overwritten by each detection, so after a failed step it holds what was found before
// that step. A step whose installer succeeded but whose tool is still not detected does not stop
// the run; the check at the end reports it.
bool EnsureBuildTools(const fs::path& tools_dir, ToolchainPaths& paths, const LogCallback& log,
                      const StatusCallback& status, const StageProgressCallback& progress,
                      const StageProgressCallback& download_progress, std::string& error,
                      InstalledTools* installed) {
  InstalledTools made;
  // A local record stands in for an absent one, so the steps can write to it without testing for
  // null. A caller's record is not reset here: a field changes only when its step runs and
  // succeeds.
  if (installed == nullptr) installed = &made;
  // A folder that held nothing before, or only Setup's own unfinished unpack.
  const auto fresh = [](const fs::path& folder) {
    return !IsFolderAt(folder) || IsUnfinishedUnpack(folder);
  };
  const auto report_stage = [&progress](const DownloadStage& stage) {
    // Reports the start of the stage and its caption, so portable CMake shows as 0.08; movement
    // within a stage comes through `download_progress`.
    if (progress) progress(stage.from, stage.caption);
  };

  paths = DetectToolchain(tools_dir);
  if (IsToolchainComplete(paths)) return true;
  if (paths.vcvars64_bat.empty()) {
    report_stage(kVsBuildToolsStage);
    if (!InstallVsBuildTools(log, status, download_progress, error)) return false;
    paths = DetectToolchain(tools_dir);
    // Success of the script is not enough to count as installed: the new detection must find the
    // tool as well.
    installed->vs_build_tools = !paths.vcvars64_bat.empty();
  }
  // Each step looks at the latest detection, so a tool that an earlier
  // installation brought along is not installed again.
  if (paths.clang_dir.empty()) {
    report_stage(kLlvmClangStage);
    if (!InstallLlvmClang(log, status, download_progress, error)) return false;
    paths = DetectToolchain(tools_dir);
    installed->llvm = !paths.clang_dir.empty();
  }
  if (paths.cmake_dir.empty()) {
    // Checked inside the step, so a deep tools folder does no harm while CMake is found elsewhere,
    // and before anything is downloaded.
    if (!PortableToolsCanRunIn(tools_dir, error)) return false;
    report_stage(kPortableCmakeStage);
    // Must be asked before installing, which creates the folder and marks it finished; asked
    // afterwards, the answer would be false even for a new folder.
    const bool was_fresh = fresh(tools_dir / L"cmake");
    if (!InstallPortableCmake(tools_dir, log, status, download_progress, error)) return false;
    // True only when the folder was new or held Setup's unfinished unpack; a folder with other
    // content is filled too, but not recorded as made by this run.
    installed->portable_cmake = was_fresh;
    paths = DetectToolchain(tools_dir);
  }
  if (paths.ninja_dir.empty()) {
    if (!PortableToolsCanRunIn(tools_dir, error)) return false;
    report_stage(kPortableNinjaStage);
    const bool was_fresh = fresh(tools_dir / L"ninja");
    if (!InstallPortableNinja(tools_dir, log, status, download_progress, error)) return false;
    installed->portable_ninja = was_fresh;
    paths = DetectToolchain(tools_dir);
  }
  if (IsToolchainComplete(paths)) return true;
  error = "Required build tools are still missing after installation:\n\n" + paths.missing_report;
  return false;
}

bool UsesPortableToolsFolder(const ToolchainPaths& found, const fs::path& tools_dir) {
  // A tool not found counts as using the folder, since that is where EnsureBuildTools would unpack
  // it. With CMake found elsewhere and no Ninja, for example, the result is true.
  return found.cmake_dir.empty() || found.ninja_dir.empty() ||
         IsSameOrInside(found.cmake_dir, tools_dir) || IsSameOrInside(found.ninja_dir, tools_dir);
}

bool InstallVsBuildTools(const LogCallback& log, const StatusCallback& status, std::string& error) {
  return InstallVsBuildTools(log, status, nullptr, error);
}

bool InstallLlvmClang(const LogCallback& log, const StatusCallback& status, std::string& error) {
  return InstallLlvmClang(log, status, nullptr, error);
}

bool InstallVsBuildTools(const LogCallback& log, const StatusCallback& status,
                         const StageProgressCallback& progress, std::string& error) {
  const fs::path bootstrapper = TemporaryDirectory() / L"vs_buildtools.exe";
  Send(status, "Installing Visual Studio Build Tools (MSVC + Windows SDK)...");
  Send(log, "[TOOLS] Downloading Visual Studio Build Tools bootstrapper...");

  // Keeps -1 when the script never ran, as with a path that cannot be written into it;
  // `path_error` then supplies the message instead of the code.
  int exit_code = -1;
  std::string path_error;
  if (RunInstallerScript(L"brackenmoore_install_vsbt.ps1", bootstrapper, BuildVsBuildToolsScript,
                         kVsBuildToolsBootstrapperUrl,
                         DownloadLineHandler(kVsBuildToolsStage, log, progress), exit_code,
                         path_error)) {
    return true;
  }
  error = !path_error.empty()
              ? path_error
              : "Automatic installation of Visual Studio Build Tools failed (exit code " +
                    std::to_string(exit_code) +
                    "). Install Desktop development with C++ manually or re-run Setup.";
  return false;
}

// Two routes in order: winget when it is on the search path, then the installer from GitHub. A
// failure of the first is logged and not returned, so `error` describes the second. The winget
// route sends its lines straight to `log` and reports nothing to `progress`.
bool InstallLlvmClang(const LogCallback& log, const StatusCallback& status,
                      const StageProgressCallback& progress, std::string& error) {
  Send(status, "Installing LLVM / Clang++...");

  if (FindOnPath(L"winget.exe")) {
    Send(log, "[TOOLS] Installing LLVM/Clang via winget (LLVM.LLVM)...");
    const int winget_code =
        RunProcessWithLog(assets::Utf8ToWide(kWingetLlvmCommand), TemporaryDirectory().native(),
                          [&log](const std::string& line) {
                            if (!line.empty()) Send(log, line);
                          });
    // The search path is the one this process started with, so a clang that
    // winget put on the new PATH is only seen in LLVM's standard folder.
    const std::optional<fs::path> clang_on_path = FindOnPath(L"clang++.exe");
    // Exit code 0 alone does not end the search: a clang that IsMsvcClangDir accepts must also be
    // in the standard folder or on the search path. Otherwise the GitHub route follows, and the
    // log line can then show exit code 0. A winget that could not be started gives -1 and takes
    // the same way.
    if (winget_code == 0 && (IsMsvcClangDir(kStandardLlvmBinDir) ||
                             (clang_on_path && IsMsvcClangDir(*clang_on_path)))) {
      return true;
    }
    Send(log, "[TOOLS] winget LLVM install did not complete (exit code " +
                  std::to_string(winget_code) + "); falling back to GitHub Releases...");
  }

  const fs::path installer = TemporaryDirectory() / L"LLVM-win64.exe";
  Send(log, "[TOOLS] Downloading LLVM/Clang installer from GitHub Releases...");
  int exit_code = -1;
  std::string path_error;
  if (RunInstallerScript(L"brackenmoore_install_llvm.ps1", installer, BuildLlvmInstallerScript,
                         kGitHubApiBase, DownloadLineHandler(kLlvmClangStage, log, progress),
                         exit_code, path_error)) {
    return true;
  }
  error = !path_error.empty() ? path_error
                              : "Automatic installation of LLVM/Clang failed (exit code " +
                                    std::to_string(exit_code) +
                                    "). Install LLVM manually (`winget install LLVM.LLVM`).";
  return false;
}

}  // namespace brackenmoore
