#pragma once

// Scenarios for the tools the game's build runs: cmake.exe configuring the
// preset "win-amd64" and building "win-amd64-release" in the unpacked source
// folder (its working folder), the way CMake and Ninja answer there.

#include <filesystem>
#include <string>
#include <vector>

#include "doubles/tool_double_scenario.h"

namespace brackenmoore {

struct CmakeDoubleRun {
  // Recorded by the configure step as CMAKE_CXX_COMPILER:FILEPATH in
  // out\build\win-amd64\CMakeCache.txt; no cache is written when empty.
  std::string cxx_compiler;
  // Environment variables the configure step prints as "NAME=value" lines,
  // to show what the build script handed to CMake.
  std::vector<std::string> print_env;
  // Printed by the build step, each with CR LF.
  std::vector<std::string> build_lines = {
      "[1/3] Building CXX object CMakeFiles/brackenmoore.dir/Release/src/main.cpp.obj",
      "[2/3] Building CXX object "
      "CMakeFiles/brackenmoore.dir/Release/src/brackenmoore_hooks.cpp.obj",
      "[3/3] Linking CXX executable Release\\brackenmoore.exe",
  };
  // Written beside brackenmoore.exe in out\build\win-amd64\Release.
  std::vector<std::wstring> dlls = {L"corvane_runtime.dll", L"SDL2.dll"};
  // Copied as brackenmoore.exe when set; otherwise a small stand-in file.
  std::filesystem::path game_exe;
  int configure_exit = 0;
  int build_exit = 0;
};

// Configure (--preset win-amd64) prints CMake's closing lines, writes the
// cache and exits with configure_exit; build (--build --preset
// win-amd64-release) prints build_lines, writes the outputs when build_exit is
// 0 and exits with build_exit. Any other call fails with exit code 1.
ToolScenario CmakeBuildScenario(const CmakeDoubleRun& run = {});

// The folder the build step writes its outputs to, relative to the source folder.
std::filesystem::path CmakeDoubleReleaseDir();

}  // namespace brackenmoore
