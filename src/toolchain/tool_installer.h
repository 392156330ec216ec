#pragma once

// Installs whichever build tools detection misses, in a fixed order, and
// detects again after each installation: Visual Studio Build Tools through
// Microsoft's bootstrapper, LLVM through winget or its GitHub installer, and
// portable CMake and Ninja. Elevation prompts come from the installers.

#include <filesystem>
#include <string>

#include "toolchain/callbacks.h"
#include "toolchain/download_progress.h"
#include "toolchain/toolchain_detection.h"

namespace brackenmoore {

inline constexpr char kWingetLlvmCommand[] =
    "winget.exe install --id LLVM.LLVM --exact --silent --accept-package-agreements "
    "--accept-source-agreements";

// The longest tools folder that a portable CMake or Ninja is installed into:
// their own trees reach well over a hundred characters below it, and every
// path must stay under MAX_PATH (260) for the build to run. A deeper folder
// is refused only when one of them has to be installed.
inline constexpr size_t kMaxToolsFolderLength = 120;

// What one EnsureBuildTools run installed: the system programs, and the
// portable tools it unpacked into a folder that held none of Setup's or
// anyone's before (so that folder is Setup's alone, for removal).
struct InstalledTools {
  bool vs_build_tools = false;
  bool llvm = false;
  bool portable_cmake = false;
  bool portable_ninja = false;
};

// True with `paths` complete, else false with `error` set. `paths` always
// holds the latest detection. Any callback may be unset. The first failing
// installation ends the run.
bool EnsureBuildTools(const std::filesystem::path& tools_dir, ToolchainPaths& paths,
                      const LogCallback& log, const StatusCallback& status,
                      const StageProgressCallback& progress, std::string& error);

// The same, with the downloads' progress (a fraction within the step's range
// and its caption with the bytes so far, about once a second) going to
// `download_progress`; `progress` gets only the start of each step.
// `installed`, when given, learns what was installed (also when a later
// step failed).
bool EnsureBuildTools(const std::filesystem::path& tools_dir, ToolchainPaths& paths,
                      const LogCallback& log, const StatusCallback& status,
                      const StageProgressCallback& progress,
                      const StageProgressCallback& download_progress, std::string& error,
                      InstalledTools* installed = nullptr);

// The installing steps of EnsureBuildTools that download.
inline const DownloadStage kVsBuildToolsStage{
    0.04, 0.06, "Installing Visual Studio Build Tools (C++ workload)...", "[TOOLS] "};
inline const DownloadStage kLlvmClangStage{0.06, 0.08, "Installing LLVM / Clang++...", "[TOOLS] "};

// Whether the build would run CMake or Ninja from `tools_dir`, or install
// them there, as `found` (a detection) stands: either is missing, or was
// found inside `tools_dir`.
bool UsesPortableToolsFolder(const ToolchainPaths& found, const std::filesystem::path& tools_dir);

// Downloads and runs the Visual Studio 2022 Build Tools bootstrapper for the
// C++ workload; a restart request (3010) counts as success. The download's
// progress goes to `progress` (may be unset) within kVsBuildToolsStage.
bool InstallVsBuildTools(const LogCallback& log, const StatusCallback& status,
                         const StageProgressCallback& progress, std::string& error);
bool InstallVsBuildTools(const LogCallback& log, const StatusCallback& status, std::string& error);

// winget's LLVM.LLVM when that yields an MSVC clang, else the newest LLVM
// win64 installer from GitHub, whose download reports within kLlvmClangStage.
bool InstallLlvmClang(const LogCallback& log, const StatusCallback& status,
                      const StageProgressCallback& progress, std::string& error);
bool InstallLlvmClang(const LogCallback& log, const StatusCallback& status, std::string& error);

}  // namespace brackenmoore
