// The build driver end to end: the real cmd.exe runs the generated script, a
// vcvars64.bat written here loads the "environment", and a cmake.exe stand-in
// in the detected CMake folder answers like CMake and Ninja. Each case has its
// own temporary folder, so the fixed script name never clashes.
// The stand-in stays here because these cases check the exact arguments and
// environment each cmake call receives through cmd.exe, which the real CMake
// does not record; the real CMake and Ninja build the game through this same
// script in the pipeline and window tests.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/scoped_environment.h"
#include "app/temp_folder.h"
#include "assets/text_encoding.h"
#include "doubles/build_tool_scenarios.h"
#include "doubles/tool_double_scenario.h"
#include "game_build/cmake_build.h"
#include "game_build/process_test_support.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ForwardSlashes(const fs::path& path) {
  std::string text = assets::PathToUtf8(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The arguments after the program name.
std::vector<std::string> ToolArguments(const ToolCall& call) {
  std::vector<std::string> args = Arguments(call.command_line);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool IsWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class CmakeBuildRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As under a user name like "Tom & Jerry (Home)": vcvars64.bat gets
    // another temporary folder while it runs.
    tmp_ = temp_.path() / L"Tom & Jerry (Home)";
    fs::create_directories(tmp_);
    env_.Set(L"TMP", tmp_.native());
    env_.Set(L"TEMP", tmp_.native());
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    path_ = system;
    env_.Set(L"PATH", path_);

    // A percent sign in every folder the script places, which cmd.exe would
    // otherwise read as the start of a variable (Visual Studio's folder: see
    // PercentSignInTheVisualStudioPathSurvivesCall).
    toolchain_.vcvars64_bat = temp_.path() / L"VS BuildTools\\VC\\Auxiliary\\Build\\vcvars64.bat";
    toolchain_.clang_dir = temp_.path() / L"LLVM %PATH%\\bin";
    toolchain_.cmake_dir = temp_.path() / L"CMake 100%\\bin";
    toolchain_.ninja_dir = temp_.path() / L"Ninja %TEMP%";
    sdk_ = temp_.path() / L"corvane-sdk %CORVANE_SDK% 100%";
    source_ = temp_.path() / L"build_src";
    fs::create_directories(source_);
    cmake_ = toolchain_.cmake_dir / L"cmake.exe";
    run_.cxx_compiler = ForwardSlashes(toolchain_.clang_dir / L"clang++.exe");
    WriteVcvars(0);
  }

  // A vcvars64.bat that says something (the script silences it), leaves a
  // variable behind for CMake and ends with `exit_code`.
  void WriteVcvars(int exit_code) {
    WriteFile(toolchain_.vcvars64_bat,
              "@echo off\r\n"
              "echo Setting up the x64 build environment\r\n"
              "set \"BM_VCVARS_TEMP=%TEMP%\"\r\n"
              "exit /b " +
                  std::to_string(exit_code) + "\r\n");
  }

  int Build() {
    log_.clear();
    progress_.clear();
    EXPECT_TRUE(InstallToolDouble(cmake_, CmakeBuildScenario(run_)));
    return RunCmakeBuild(
        toolchain_, source_, sdk_, [this](const std::string& line) { log_.push_back(line); },
        [this](int done, int total) { progress_.emplace_back(done, total); });
  }

  fs::path BuildDir() const { return source_ / L"out\\build\\win-amd64"; }
  fs::path Script() const { return tmp_ / L"brackenmoore_setup_build.cmd"; }
  static std::string Jobs() {
    return std::to_string(BuildJobCount(std::thread::hardware_concurrency()));
  }

  TempFolder temp_;
  ScopedEnvironment env_;
  fs::path tmp_;
  std::wstring path_;
  ToolchainPaths toolchain_;
  fs::path sdk_;
  fs::path source_;
  fs::path cmake_;
  CmakeDoubleRun run_;
  std::vector<std::string> log_;
  std::vector<std::pair<int, int>> progress_;
};

TEST_F(CmakeBuildRunTest, BuildsThroughTheScriptAndKeepsTheFolderForTheNextBuild) {
  // A build folder configured with another compiler goes first.
  WriteFile(BuildDir() / L"CMakeCache.txt", "CMAKE_CXX_COMPILER:FILEPATH=C:/mingw64/bin/g++.exe\n");
  WriteFile(BuildDir() / L"build.ninja", "# stale");
  run_.print_env = {"CORVANE_SDK", "TEMP", "TMP", "BM_VCVARS_TEMP", "PATH"};
  run_.build_lines = {
      "[1/3] Building CXX object CMakeFiles/brackenmoore.dir/Release/src/main.cpp.obj",
      "In file included from src/main.cpp:3:",
      "src/hooks/aspect_hooks.cpp:40:5: warning: loop not vectorized [-Wpass-failed]",
      "    for (size_t i = 0; i < count; ++i) {",
      "",
      "[2/3] Building CXX object "
      "CMakeFiles/brackenmoore.dir/Release/src/brackenmoore_hooks.cpp.obj",
      "2 warnings generated.",
      "[3/3] Linking CXX executable Release\\brackenmoore.exe",
  };

  EXPECT_EQ(Build(), 0);
  const std::string safe_temp =
      assets::PathToUtf8(SelectBatchSafeTempDir(fs::temp_directory_path()));
  EXPECT_EQ(log_,
            (std::vector<std::string>{
                "[SETUP] Clearing stale CMake build cache (compiler changed)...",
                "[SETUP] Configuring CMake preset win-amd64...",
                "CORVANE_SDK=" + assets::PathToUtf8(sdk_),
                "TEMP=" + assets::PathToUtf8(tmp_),
                "TMP=" + assets::PathToUtf8(tmp_),
                "BM_VCVARS_TEMP=" + safe_temp,
                "PATH=" + assets::PathToUtf8(toolchain_.clang_dir) + ";" +
                    assets::PathToUtf8(toolchain_.cmake_dir) + ";" +
                    assets::PathToUtf8(toolchain_.ninja_dir) + ";" + assets::PathToUtf8(path_),
                "-- Configuring done (0.4s)",
                "-- Generating done (0.1s)",
                "[SETUP] Building Release brackenmoore.exe (jobs=" + Jobs() + ")...",
                run_.build_lines[0],
                run_.build_lines[5],
                run_.build_lines[7],
            }));
  EXPECT_EQ(progress_, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_FALSE(fs::exists(BuildDir() / L"build.ninja"));
  EXPECT_TRUE(fs::is_regular_file(source_ / CmakeDoubleReleaseDir() / L"brackenmoore.exe"));
  EXPECT_FALSE(fs::exists(Script()));

  const std::vector<ToolCall> calls = ReadToolCalls(cmake_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(ToolArguments(calls[0]),
            (std::vector<std::string>{
                "--preset", "win-amd64", "-DCORVANE_SDK_DIR=" + ForwardSlashes(sdk_),
                "-DCMAKE_C_COMPILER=" + ForwardSlashes(toolchain_.clang_dir / L"clang.exe"),
                "-DCMAKE_CXX_COMPILER=" + run_.cxx_compiler}));
  EXPECT_EQ(ToolArguments(calls[1]),
            (std::vector<std::string>{"--build", "--preset", "win-amd64-release", "--target",
                                      "brackenmoore", "-j", Jobs()}));
  for (const ToolCall& call : calls) EXPECT_EQ(call.working_dir, assets::PathToUtf8(source_));

  // CMake recorded the compiler it was given: the next build reuses the folder.
  WriteFile(BuildDir() / L"build.ninja", "# kept");
  run_.print_env.clear();
  EXPECT_EQ(Build(), 0);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_[0], "[SETUP] Configuring CMake preset win-amd64...");
  EXPECT_TRUE(fs::exists(BuildDir() / L"build.ninja"));
}

TEST_F(CmakeBuildRunTest, FailingStepEndsTheScriptWithOne) {
  const struct {
    const char* name;
    int vcvars_exit;
    int configure_exit;
    int build_exit;
    size_t cmake_calls;
    std::vector<std::string> log;
    std::vector<std::pair<int, int>> progress;
  } cases[] = {
      {"vcvars64.bat fails", 1, 0, 0, 0, {}, {}},
      {"configuring fails",
       0,
       1,
       0,
       1,
       {"[SETUP] Configuring CMake preset win-amd64...",
        "CMake Error: Could not find a package configuration file provided by \"corvane\"",
        "-- Configuring incomplete, errors occurred!"},
       {}},
      {"building fails",
       0,
       0,
       1,
       2,
       {"[SETUP] Configuring CMake preset win-amd64...", "-- Configuring done (0.4s)",
        "-- Generating done (0.1s)",
        "[SETUP] Building Release brackenmoore.exe (jobs=" + Jobs() + ")...",
        "[1/2] Building CXX object CMakeFiles/brackenmoore.dir/Release/src/main.cpp.obj",
        "FAILED: CMakeFiles/brackenmoore.dir/Release/src/main.cpp.obj",
        "src/main.cpp:12:1: error: unknown type name 'guest_context'",
        "ninja: build stopped: subcommand failed."},
       {{1, 2}}},
  };
  run_.build_lines = {std::next(cases[2].log.begin(), 4), cases[2].log.end()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteVcvars(c.vcvars_exit);
    run_.configure_exit = c.configure_exit;
    run_.build_exit = c.build_exit;
    EXPECT_EQ(Build(), 1);
    EXPECT_EQ(ReadToolCalls(cmake_).size(), c.cmake_calls);
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(progress_, c.progress);
    EXPECT_FALSE(fs::exists(source_ / CmakeDoubleReleaseDir() / L"brackenmoore.exe"));
    EXPECT_FALSE(fs::exists(Script()));
  }
}

// CMake's words when it could not run Ninja (here: did not start it), when
// building or in the next try's configure, bring the whole script round
// again, twice at most; a build that then succeeds is a success.
TEST_F(CmakeBuildRunTest, ABuildWhoseNinjaDidNotRunIsTriedAgain) {
  const std::string build_line = "[SETUP] Building Release brackenmoore.exe (jobs=" + Jobs() + ")...";
  const std::vector<std::string> unstarted = {
      "[SETUP] Configuring CMake preset win-amd64...",
      "-- Configuring done (0.4s)",
      "-- Generating done (0.1s)",
      build_line,
      "unknown error",
      "CMake Error: Generator: build tool execution failed, command was: "
      "C:/PROGRA~2/MICROS~1/ninja.exe -j 2 -f build-Release.ninja brackenmoore",
      "[SETUP] CMake could not run Ninja; trying the build again...",
  };
  // The last try says no more.
  const std::vector<std::string> unstarted_last = {unstarted.begin(), std::prev(unstarted.end())};
  // Ninja still held when the next try configures.
  const std::vector<std::string> unstarted_in_configure = {
      "[SETUP] Configuring CMake preset win-amd64...",
      "CMake Error at CMakeLists.txt:10 (project):",
      "  Running",
      "   'C:/PROGRA~2/MICROS~1/ninja.exe' '--version'",
      "  failed with:",
      "   resource busy or locked",
      "-- Configuring incomplete, errors occurred!",
      "[SETUP] CMake could not run Ninja; trying the build again...",
  };
  run_.self = cmake_;
  const struct {
    const char* name;
    int unstarted_builds;
    int unstarted_configures;
    int exit_code;
    size_t cmake_calls;
    std::vector<std::vector<std::string>> attempts;
  } cases[] = {
      {"once", 1, 0, 0, 4, {unstarted}},
      {"once, and in the next configure", 1, 1, 0, 5, {unstarted, unstarted_in_configure}},
      {"three times", 3, 0, 1, 6, {unstarted, unstarted, unstarted_last}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_.unstarted_builds = c.unstarted_builds;
    run_.unstarted_configures = c.unstarted_configures;
    fs::remove_all(BuildDir());
    EXPECT_EQ(Build(), c.exit_code);
    EXPECT_EQ(ReadToolCalls(cmake_).size(), c.cmake_calls);
    std::vector<std::string> expected;
    for (const auto& attempt : c.attempts) expected.insert(expected.end(), attempt.begin(), attempt.end());
    if (c.exit_code == 0) {
      expected.insert(expected.end(), {"[SETUP] Configuring CMake preset win-amd64...",
                                       "-- Configuring done (0.4s)", "-- Generating done (0.1s)",
                                       build_line});
      expected.insert(expected.end(), run_.build_lines.begin(), run_.build_lines.end());
      EXPECT_EQ(progress_, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    } else {
      EXPECT_TRUE(progress_.empty());
    }
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(fs::exists(source_ / CmakeDoubleReleaseDir() / L"brackenmoore.exe"),
              c.exit_code == 0);
    EXPECT_FALSE(fs::exists(Script()));
  }
}

TEST_F(CmakeBuildRunTest, WithoutATemporaryFolderTheScriptGoesToTheCurrentFolder) {
  env_.Set(L"TMP", (temp_.path() / L"missing").native());
  env_.Set(L"TEMP", (temp_.path() / L"missing").native());
  const fs::path cwd = temp_.path() / L"current";
  fs::create_directories(cwd);
  const ScopedCurrentFolder in_cwd(cwd);

  EXPECT_EQ(Build(), 0);
  EXPECT_EQ(ReadToolCalls(cmake_).size(), 2u);
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(CmakeBuildRunTest, PercentSignInTheVisualStudioPathSurvivesCall) {
  // CALL expands percent signs a second time on Windows; Wine's cmd.exe does
  // not, so there the doubled escape names another folder.
  if (IsWine()) GTEST_SKIP() << "Wine's cmd.exe expands a CALL line only once";
  toolchain_.vcvars64_bat = temp_.path() / L"VS 100%\\VC\\Auxiliary\\Build\\vcvars64.bat";
  WriteVcvars(0);
  EXPECT_EQ(Build(), 0);
  EXPECT_EQ(ReadToolCalls(cmake_).size(), 2u);
}

// Folder names a user may have: each reaches CMake exactly through the real
// cmd.exe, whether the OEM code page holds it ("é"), cannot hold it ("’",
// "日本": passed through the environment), or it means something to cmd.exe.
TEST_F(CmakeBuildRunTest, AnyFolderNameReachesCmakeExactly) {
  const wchar_t* const names[] = {L"Ren\u00e9",  L"Ann\u2019s", L"\u65e5\u672c", L"a;b",
                                  L"100%",        L"wow!",        L"a^b",           L"Tom & Jerry",
                                  L"it's (home)", L"two  spaces"};
  for (const wchar_t* name : names) {
    SCOPED_TRACE(assets::PathToUtf8(name));
    const fs::path base = temp_.path() / name;
    toolchain_.clang_dir = base / L"llvm\\bin";
    toolchain_.cmake_dir = base / L"cmake\\bin";
    toolchain_.ninja_dir = base / L"ninja";
    sdk_ = base / L"sdk";
    cmake_ = toolchain_.cmake_dir / L"cmake.exe";
    run_.cxx_compiler = ForwardSlashes(toolchain_.clang_dir / L"clang++.exe");
    run_.print_env = {"CORVANE_SDK"};

    ASSERT_EQ(Build(), 0) << ::testing::PrintToString(log_);
    EXPECT_NE(std::find(log_.begin(), log_.end(), "CORVANE_SDK=" + assets::PathToUtf8(sdk_)),
              log_.end())
        << ::testing::PrintToString(log_);
    const std::vector<ToolCall> calls = ReadToolCalls(cmake_);
    ASSERT_EQ(calls.size(), 2u);
    std::vector<std::string> configure = {
        "--preset", "win-amd64", "-DCORVANE_SDK_DIR=" + ForwardSlashes(sdk_),
        "-DCMAKE_C_COMPILER=" + ForwardSlashes(toolchain_.clang_dir / L"clang.exe"),
        "-DCMAKE_CXX_COMPILER=" + run_.cxx_compiler};
    // Off PATH, Ninja is named to CMake directly.
    if (std::wstring(name).find(L';') != std::wstring::npos) {
      configure.push_back("-DCMAKE_MAKE_PROGRAM=" +
                          ForwardSlashes(toolchain_.ninja_dir / L"ninja.exe"));
    }
    EXPECT_EQ(ToolArguments(calls[0]), configure);
  }
}

}  // namespace
}  // namespace brackenmoore
