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
  // The first this many build calls print what CMake prints when it cannot
  // start Ninja and exit with 1; after them, the first this many configure
  // calls fail the same way in Ninja's version check. Each rewrites the
  // scenario of `self` (the installed cmake.exe copy) so that the next call
  // does the rest.
  int unstarted_builds = 0;
  int unstarted_configures = 0;
  std::filesystem::path self;
};

// Configure (--preset win-amd64) prints CMake's closing lines, writes the
// cache and exits with configure_exit; build (--build --preset
// win-amd64-release) prints build_lines, writes the outputs when build_exit is
// 0 and exits with build_exit. Any other call fails with exit code 1.
ToolScenario CmakeBuildScenario(const CmakeDoubleRun& run = {});

// The folder the build step writes its outputs to, relative to the source folder.
std::filesystem::path CmakeDoubleReleaseDir();

}  // namespace brackenmoore

namespace brackenmoore {

// ---- The real CMake and Ninja for Windows ---------------------------------
// The whole-job tests build the game's real sources with the Windows builds
// of CMake and Ninja (scripts/setup-debian.sh installs them). Only the
// compiler is a stand-in: the tool double, which CMake cannot identify by
// compiling probes, so a toolchain file names its identity (clang 19
// targeting MSVC, GNU-style command line, x64, C++ up to 23) and marks it as
// already checked. The tests hand that file to CMake through the
// CMAKE_TOOLCHAIN_FILE environment variable, which CMake reads when a build
// folder is configured for the first time; the program's build script and
// its command lines stay exactly what users run.

// Puts the real cmake.exe into `bin_dir` and its modules where it looks for
// them (bin_dir\..\share), hard-linked where the file system allows.
bool PlaceRealCmake(const std::filesystem::path& bin_dir);
// Puts the real ninja.exe into `dir`.
bool PlaceRealNinja(const std::filesystem::path& dir);

// What the compiler stand-in does for the game's build.
struct CompilerRun {
  // Copied as the linked brackenmoore.exe; a small stand-in file when empty.
  std::filesystem::path game_exe;
  // When set, compiling the source whose path ends with this fails with a
  // compiler error.
  std::string failing_source;
  // False: the link succeeds without writing brackenmoore.exe.
  bool links_game = true;
  // True: the link fails (a linker error, exit code 1) and, as real linkers
  // do, leaves no brackenmoore.exe. Under Wine the build still reads as a
  // success (cmd.exe runs what follows "&&"); only the missing game shows it.
  bool link_fails = false;
};

// clang.exe and clang++.exe answer -dumpmachine with `triple`; compiling
// writes the object file named after -o; linking Release\brackenmoore.exe
// writes the game.
ToolScenario CompilerScenario(const CompilerRun& run = {},
                              std::string_view triple = "x86_64-pc-windows-msvc\r\n");

// clang.exe, clang++.exe (both with `scenario`) and llvm-rc.exe, which CMake
// looks for beside the compiler, in `dir`.
bool PlaceCompiler(const std::filesystem::path& dir, const ToolScenario& scenario);

// Writes the toolchain file that describes the stand-in compiler into
// `folder` and returns its path.
std::filesystem::path WriteStandInCompilerToolchain(const std::filesystem::path& folder);

// The stub SDK (bin\corvane.exe generates the game's image source, the CMake
// package links the runtime) copied to `root`. With `runtime_dll` it ships
// its runtime as bin\corvane_runtime.dll holding those bytes, which the
// game's build copies beside brackenmoore.exe.
bool PlaceStubSdk(const std::filesystem::path& root, std::string_view runtime_dll = {});

}  // namespace brackenmoore
