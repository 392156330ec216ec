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
// win-amd64-release) against the SDK. Returns the script's exit code: 0 on
// success, non-zero on any failure, -1 when cmd.exe cannot be started.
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

}  // namespace brackenmoore
