#pragma once

// Builds the unpacked game sources with CMake and Ninja through a generated
// batch script that first loads the Visual Studio x64 environment.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/callbacks.h"
#include "toolchain/process_runner.h"
#include "toolchain/toolchain_detection.h"

namespace brackenmoore {

// Compiles <source_dir> (configure preset win-amd64, build preset
// win-amd64-release) against the SDK. The script runs again, up to three
// times in all, while CMake reports that it could not run Ninja. Returns the
// last run's exit code: 0 on success, non-zero on any failure, -1 when
// cmd.exe cannot be started.
int RunCmakeBuild(const ToolchainPaths& toolchain, const std::filesystem::path& source_dir,
                  const std::filesystem::path& sdk_dir, const LogCallback& log,
                  const StepProgressCallback& progress);

// A temporary folder free of ( ) & ^ ! %, for TEMP and TMP while
// vcvars64.bat runs (it breaks on those characters).
std::filesystem::path SelectBatchSafeTempDir(const std::filesystem::path& temp);

// Parallel compile jobs for a processor count: 1..6 (0, unknown, gives 1).
int BuildJobCount(unsigned logical_processors);

// Deletes <build_dir> when its CMakeCache.txt records no C++ compiler or
// another one than `cxx_compiler` (compared with "/" for "\" and ASCII lower
// case). Returns true when it was deleted.
bool ClearStaleBuildCache(const std::filesystem::path& build_dir, const std::string& cxx_compiler,
                          const LogCallback& log);

struct BuildScriptInputs {
  std::filesystem::path temp_dir;
  std::filesystem::path vcvars64_bat;
  std::filesystem::path clang_dir;
  std::filesystem::path cmake_dir;
  std::filesystem::path ninja_dir;
  std::filesystem::path sdk_dir;
  std::filesystem::path c_compiler;
  std::filesystem::path cxx_compiler;
  int jobs = 1;
};

struct BuildScript {
  std::string text;  // CR LF lines in the OEM code page, which cmd.exe reads
  // Variables the script names for paths its code page cannot hold; they go
  // into the environment of the cmd.exe that runs it.
  std::vector<EnvironmentVariable> environment;
};

// The batch script's exact text and environment. Any path Windows can hold
// reaches CMake unchanged: percent signs are escaped, other characters cannot
// change what a quoted value means, and a folder with ";" stays off PATH.
BuildScript ComposeBuildScript(const BuildScriptInputs& inputs);

// Lines the build log drops: compiler chatter with no value for the user.
bool IsNoisyBuildLine(std::string_view line);

// "[done/total] description" from Ninja; false for anything else, including
// counters that do not fit an int.
bool ParseNinjaProgress(const std::string& line, int& done, int& total);

// Turns the build's output lines into steps that only move forward. Ninja
// counts its own bookkeeping too: before the build it may print "[0/2]
// Re-checking globbed directories..." and "[1/2] Re-running CMake...", with
// a total of their own, and it seldom prints a line for its last step.
struct BuildProgressTracker {
  // The step a line reports, when it moves the build forward.
  bool Step(const std::string& line, int& done, int& total);
  // The last step, for a build that ended well; false when there was no step
  // or the last one was already reported.
  bool Finish(int& done, int& total) const;

  int done_ = 0;
  int total_ = 0;
};

// Where the game's build runs or reads from, for BuildFolderProblem.
enum class BuildFolderRole {
  kWorkspace,  // the unpacked sources and CMake's build folder inside them
  kSdk,        // the SDK folder, read by CMake and the compiler
  kTools,      // where portable CMake, Ninja and their modules are installed
};

// CMake splits paths at ";" (its list separator), Ninja reads "$" as a
// variable in the workspace's and the SDK's paths, the commands Ninja runs
// through cmd.exe leave some paths unquoted ("&", "^") and replace %NAME%,
// and Ninja cannot reach a
// file whose full path is longer than MAX_PATH, so a workspace deeper than
// this cannot hold CMake's own files (up to about 90 characters below it,
// compiler checks included) and an SDK deeper than that cannot be read.
inline constexpr size_t kMaxWorkspaceLength = 170;
inline constexpr size_t kMaxSdkFolderLength = 200;

// The sentence that refuses `folder` when CMake and Ninja cannot build with
// it, ending with `advice` ("Choose another install folder."); empty when
// they can.
std::string BuildFolderProblem(const std::filesystem::path& folder, BuildFolderRole role,
                               std::string_view advice);

struct BuildFolder {
  std::filesystem::path path;  // skipped when empty
  BuildFolderRole role;
  std::string_view advice;
};

// The first of the folders' problems, empty when there is none.
std::string BuildFoldersProblem(const std::vector<BuildFolder>& folders);

}  // namespace brackenmoore
