#include "game_build/cmake_build.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

#include "app/scoped_environment.h"
#include "app/temp_folder.h"
#include "assets/text_encoding.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// In a batch file "%%" yields one percent sign. A CALL line is expanded twice, so there each sign
// needs four: "VS 100%" becomes "VS 100%%%%" after call, while "%PATH%" in the SDK folder becomes
// "%%PATH%%" on the set and cmake lines. The script's own references, such as %TEMP%, keep single
// signs because they are meant to expand.
TEST(CmakeBuildTest, BuildScriptTextEscapesPercentSigns) {
  BuildScriptInputs inputs;
  inputs.temp_dir = L"C:\\Users\\ann\\AppData\\Local\\Temp";
  inputs.vcvars64_bat = L"C:\\VS 100%\\VC\\Auxiliary\\Build\\vcvars64.bat";
  inputs.clang_dir = L"C:\\Program Files\\LLVM\\bin";
  inputs.cmake_dir = L"C:\\Tools\\cmake\\bin";
  inputs.ninja_dir = L"C:\\Tools\\ninja";
  inputs.sdk_dir = L"D:\\%PATH%\\corvane-sdk";
  inputs.c_compiler = L"C:\\Program Files\\LLVM\\bin\\clang.exe";
  inputs.cxx_compiler = L"C:\\Program Files\\LLVM\\bin\\clang++.exe";
  inputs.jobs = 4;
  const BuildScript script = ComposeBuildScript(inputs);
  // These paths are plain ASCII, so the script text can hold them and nothing has to go through
  // the environment.
  EXPECT_TRUE(script.environment.empty());
  // The order of the lines matters. TEMP and TMP are replaced only while vcvars64.bat runs and
  // restored right after it. The tool folders go on PATH after that call, so they come before
  // whatever it added. Each "if errorlevel 1" line must directly follow its command, and it turns
  // any exit code from 1 up into 1.
  EXPECT_EQ(script.text,
            "@echo off\r\n"
            "set \"_BM_ORIG_TEMP=%TEMP%\"\r\n"
            "set \"_BM_ORIG_TMP=%TMP%\"\r\n"
            "set \"TEMP=C:\\Users\\ann\\AppData\\Local\\Temp\"\r\n"
            "set \"TMP=C:\\Users\\ann\\AppData\\Local\\Temp\"\r\n"
            "call \"C:\\VS 100%%%%\\VC\\Auxiliary\\Build\\vcvars64.bat\" >nul\r\n"
            "if errorlevel 1 exit /b 1\r\n"
            "set \"TEMP=%_BM_ORIG_TEMP%\"\r\n"
            "set \"TMP=%_BM_ORIG_TMP%\"\r\n"
            "set \"PATH=C:\\Program Files\\LLVM\\bin;C:\\Tools\\cmake\\bin;C:\\Tools\\ninja;%PATH%\"\r\n"
            "set \"CORVANE_SDK=D:\\%%PATH%%\\corvane-sdk\"\r\n"
            "echo [SETUP] Configuring CMake preset win-amd64...\r\n"
            "cmake --preset win-amd64 \"-DCORVANE_SDK_DIR=D:/%%PATH%%/corvane-sdk\" "
            "\"-DCMAKE_C_COMPILER=C:/Program Files/LLVM/bin/clang.exe\" "
            "\"-DCMAKE_CXX_COMPILER=C:/Program Files/LLVM/bin/clang++.exe\"\r\n"
            "if errorlevel 1 exit /b 1\r\n"
            "echo [SETUP] Building Release brackenmoore.exe (jobs=4)...\r\n"
            "cmake --build --preset win-amd64-release --target brackenmoore -j 4\r\n"
            "if errorlevel 1 exit /b 1\r\n");
}

// cmd.exe reads the script in the OEM code page: "é" is written as that code
// page's byte; a path the code page cannot hold is named through the
// environment; folders with ";" stay off PATH and their programs are named
// in full.
TEST(CmakeBuildTest, BuildScriptReachesCmdIntactForAnyPath) {
  // The expected text holds "é" as byte 0x82, which is its place in both of these code pages;
  // under another one the byte could differ or the letter be missing.
  if (GetOEMCP() != 437 && GetOEMCP() != 850) GTEST_SKIP() << "needs a Western OEM code page";
  BuildScriptInputs inputs;
  inputs.temp_dir = L"C:\\Users\\Ren\u00e9\\Temp";
  inputs.vcvars64_bat = L"C:\\VS\\vcvars64.bat";
  inputs.clang_dir = L"C:\\LLVM\\bin";
  inputs.cmake_dir = L"C:\\a;b\\cmake\\bin";
  inputs.ninja_dir = L"C:\\a;b\\ninja";
  inputs.sdk_dir = L"C:\\\u65e5\u672c \u2019sdk";
  inputs.c_compiler = L"C:\\LLVM\\bin\\clang.exe";
  inputs.cxx_compiler = L"C:\\LLVM\\bin\\clang++.exe";
  inputs.jobs = 2;
  const BuildScript script = ComposeBuildScript(inputs);
  // With ";" in two of the three tool folders only LLVM is left on PATH, so both cmake lines carry
  // the quoted full path and Ninja arrives as CMAKE_MAKE_PROGRAM. In the literal, "\x82" ends only
  // because a backslash follows; a hex digit right after it would be read as part of the escape.
  EXPECT_EQ(script.text,
            "@echo off\r\n"
            "set \"_BM_ORIG_TEMP=%TEMP%\"\r\n"
            "set \"_BM_ORIG_TMP=%TMP%\"\r\n"
            "set \"TEMP=C:\\Users\\Ren\x82\\Temp\"\r\n"
            "set \"TMP=C:\\Users\\Ren\x82\\Temp\"\r\n"
            "call \"C:\\VS\\vcvars64.bat\" >nul\r\n"
            "if errorlevel 1 exit /b 1\r\n"
            "set \"TEMP=%_BM_ORIG_TEMP%\"\r\n"
            "set \"TMP=%_BM_ORIG_TMP%\"\r\n"
            "set \"PATH=C:\\LLVM\\bin;%PATH%\"\r\n"
            "set \"CORVANE_SDK=%BM_SDK_DIR%\"\r\n"
            "echo [SETUP] Configuring CMake preset win-amd64...\r\n"
            "\"C:\\a;b\\cmake\\bin\\cmake.exe\" --preset win-amd64 "
            "\"-DCORVANE_SDK_DIR=%BM_SDK_DIR_CMAKE%\" \"-DCMAKE_C_COMPILER=C:/LLVM/bin/clang.exe\" "
            "\"-DCMAKE_CXX_COMPILER=C:/LLVM/bin/clang++.exe\" "
            "\"-DCMAKE_MAKE_PROGRAM=C:/a;b/ninja/ninja.exe\"\r\n"
            "if errorlevel 1 exit /b 1\r\n"
            "echo [SETUP] Building Release brackenmoore.exe (jobs=2)...\r\n"
            "\"C:\\a;b\\cmake\\bin\\cmake.exe\" --build --preset win-amd64-release --target "
            "brackenmoore -j 2\r\n"
            "if errorlevel 1 exit /b 1\r\n");
  // The same folder is passed twice: with backslashes for CORVANE_SDK and with forward slashes for
  // the CMake argument. The comparison also fixes the order of the two variables.
  const std::vector<std::pair<std::wstring, std::wstring>> environment = {
      {L"BM_SDK_DIR", L"C:\\\u65e5\u672c \u2019sdk"},
      {L"BM_SDK_DIR_CMAKE", L"C:/\u65e5\u672c \u2019sdk"}};
  EXPECT_EQ(script.environment, environment);
}

// Zero is what hardware_concurrency returns when the number of processors is unknown; it still has
// to give one job. From there the count follows the processors up to 6, so 8 gives 6.
TEST(CmakeBuildTest, JobCountIsOneToSix) {
  EXPECT_EQ(BuildJobCount(0), 1);
  EXPECT_EQ(BuildJobCount(1), 1);
  EXPECT_EQ(BuildJobCount(2), 2);
  EXPECT_EQ(BuildJobCount(6), 6);
  EXPECT_EQ(BuildJobCount(8), 6);
}

TEST(CmakeBuildTest, OutputFilterAndProgress) {
  // done and total are compared only for cases with progress set; elsewhere the zeros are fillers.
  struct Case {
    std::string line;
    bool noisy;
    bool progress;
    int done, total;
  };
  // "[0/0]" is reported as 0 of 1, so the total is never zero there. A counter needs a space and
  // some text after it: "[3/10] " is refused, while "[3/10]  x" passes because the second space
  // counts as text. 4294967296 is 2^32 and does not fit an int; cut to 32 bits, the huge line
  // would read as 0 of 1, so it must be refused.
  const Case cases[] = {
      {"[3/10] Building CXX object src/main.cpp.obj", false, true, 3, 10},
      {"[0/0] Re-running CMake", false, true, 0, 1},
      {"[3/10] x.cpp: warning: loop not vectorized", true, false, 0, 0},
      {"In file included from a.h:1:", true, false, 0, 0},
      {"2 warnings generated.", true, false, 0, 0},
      {"    for (size_t i = 0; i < n; ++i)", true, false, 0, 0},
      {"[3/10] ", false, false, 0, 0},
      {"[3/10]  x", false, true, 3, 10},
      {"[3/10]", false, false, 0, 0},
      {"[4294967296/4294967297] huge", false, false, 0, 0},
      {" [3/10] indented", false, false, 0, 0},
      {"", false, false, 0, 0},
      {"-- Configuring done", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsNoisyBuildLine(c.line), c.noisy);
    // Noisy lines are dropped before they are parsed.
    int done = -1, total = -1;
    // The noise check comes first, so "[3/10] x.cpp: warning: ..." moves no progress although it
    // starts with a valid counter.
    EXPECT_EQ(!IsNoisyBuildLine(c.line) && ParseNinjaProgress(c.line, done, total), c.progress);
    if (c.progress) {
      EXPECT_EQ(done, c.done);
      EXPECT_EQ(total, c.total);
    }
  }
}

// Real Ninja's output for a build whose globs it re-checks first, with a
// re-run of CMake and a last step it never prints.
TEST(CmakeBuildTest, ProgressMovesForwardAndEndsAtTheLastStep) {
  const std::vector<std::string> output = {
      "[0/2] Re-checking globbed directories...",
      "[1/2] Re-running CMake...",
      "-- Configuring done (0.4s)",
      "[1/16] Building CXX object CMakeFiles/brackenmoore.dir/Release/src/main.cpp.obj",
      "[2/16] Building CXX object CMakeFiles/brackenmoore.dir/Release/src/ui/x.cpp.obj",
      "[1/3] a counter of another pass, which would make the bar jump",
      "[2/16] a step counted again",
      "[3/16] Building CXX object CMakeFiles/brackenmoore.dir/Release/src/y.cpp.obj",
      "[15/16] Linking CXX executable Release\\brackenmoore.exe",
  };
  BuildProgressTracker tracker;
  std::vector<std::pair<int, int>> steps;
  for (const std::string& line : output) {
    int done = 0, total = 0;
    if (tracker.Step(line, done, total)) steps.emplace_back(done, total);
  }
  // Of the nine lines four count. The two under "/2" come before the real build, the CMake line
  // has no counter, "[1/3]" has a different total and the second "[2/16]" does not move forward.
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 16}, {2, 16}, {3, 16}, {15, 16}}));
  int done = 0, total = 0;
  // The last step seen was 15 of 16, so Finish supplies the missing 16 of 16 and the bar can fill.
  ASSERT_TRUE(tracker.Finish(done, total));
  EXPECT_EQ(std::make_pair(done, total), std::make_pair(16, 16));

  // A build that printed its last step, or none, adds nothing at the end.
  BuildProgressTracker complete;
  ASSERT_TRUE(complete.Step("[2/2] Linking CXX executable a.exe", done, total));
  EXPECT_FALSE(complete.Finish(done, total));
  EXPECT_FALSE(BuildProgressTracker().Finish(done, total));
}

TEST(CmakeBuildTest, FoldersCmakeAndNinjaCannotBuildInAreNamed) {
  const std::wstring deep = L"C:\\" + std::wstring(kMaxWorkspaceLength - 3, L'w');
  const std::wstring deeper = L"C:\\" + std::wstring(kMaxSdkFolderLength - 3, L's');
  const struct {
    std::wstring folder;
    BuildFolderRole role;
    std::string problem;  // without the advice
  } cases[] = {
      {L"D:\\Games;old\\build_src", BuildFolderRole::kWorkspace,
       "CMake cannot build in a folder whose path contains ';': D:\\Games;old\\build_src."},
      {L"D:\\a;b\\tools", BuildFolderRole::kTools,
       "CMake cannot build in a folder whose path contains ';': D:\\a;b\\tools."},
      {L"D:\\$HOME\\sdk", BuildFolderRole::kSdk,
       "CMake cannot build in a folder whose path contains '$': D:\\$HOME\\sdk."},
      {L"D:\\$HOME\\build_src", BuildFolderRole::kWorkspace,
       "CMake cannot build in a folder whose path contains '$': D:\\$HOME\\build_src."},
      // Tools are named by CMake itself, which escapes them.
      {L"D:\\$HOME\\tools", BuildFolderRole::kTools, ""},
      {L"D:\\Games [PC] #1 {x} 100% (x86) \u00e9\u65e5\\build_src", BuildFolderRole::kWorkspace, ""},
      {L"D:\\Tom & Jerry\\tools", BuildFolderRole::kTools,
       "CMake cannot build in a folder whose path contains '&': D:\\Tom & Jerry\\tools."},
      {L"D:\\a^b\\sdk", BuildFolderRole::kSdk,
       "CMake cannot build in a folder whose path contains '^': D:\\a^b\\sdk."},
      // cmd.exe replaces only variables that are set.
      {L"D:\\50% or 100% done\\tools", BuildFolderRole::kTools, ""},
      {L"D:\\100% done %PATH%\\tools", BuildFolderRole::kTools,
       "CMake cannot build in a folder whose path contains '%PATH%': D:\\100% done %PATH%\\tools."},
      {deep, BuildFolderRole::kWorkspace, ""},
      {deep + L"w", BuildFolderRole::kWorkspace,
       "Ninja cannot build in a folder whose path is longer than 170 characters: " +
           assets::PathToUtf8(deep + L"w") + "."},
      {deep + L"w", BuildFolderRole::kSdk, ""},
      {deeper + L"s", BuildFolderRole::kSdk,
       "Ninja cannot build in a folder whose path is longer than 200 characters: " +
           assets::PathToUtf8(deeper + L"s") + "."},
      {deeper + L"s", BuildFolderRole::kTools, ""},
      // cmd.exe cannot work in a network folder; CMake reads an SDK there.
      {L"\\\\server\\share\\Games\\build_src", BuildFolderRole::kWorkspace,
       "CMake cannot build in a network folder (a path starting with \\\\): "
       "\\\\server\\share\\Games\\build_src."},
      {L"//server/share/build_src", BuildFolderRole::kWorkspace,
       "CMake cannot build in a network folder (a path starting with \\\\): "
       "//server/share/build_src."},
      {L"\\\\server\\share\\sdk", BuildFolderRole::kSdk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(assets::PathToUtf8(c.folder));
    EXPECT_EQ(BuildFolderProblem(c.folder, c.role, "Choose another folder."),
              c.problem.empty() ? "" : c.problem + " Choose another folder.");
  }
  EXPECT_EQ(BuildFoldersProblem({{L"", BuildFolderRole::kSdk, "Skipped."},
                                 {L"C:\\fine", BuildFolderRole::kWorkspace, "Fine."},
                                 {L"C:\\a;b", BuildFolderRole::kSdk, "First."},
                                 {L"C:\\c;d", BuildFolderRole::kTools, "Second."}}),
            "CMake cannot build in a folder whose path contains ';': C:\\a;b. First.");
}

class StaleCacheTest : public ::testing::Test {
 protected:
  // build.ninja gives the folder a second file, so clearing it has to remove more than the cache
  // file.
  void WriteCache(const std::string& text) {
    fs::create_directories(build_);
    std::ofstream(build_ / "CMakeCache.txt", std::ios::binary) << text;
    std::ofstream(build_ / "build.ninja") << "rules";
  }

  // Empties the log first, so logged_ holds the lines of this call alone. The result tells whether
  // the folder was cleared.
  bool Clear() {
    logged_.clear();
    return ClearStaleBuildCache(build_, "C:/Program Files/LLVM/bin/clang++.exe",
                                [&](const std::string& line) { logged_.push_back(line); });
  }

  TempFolder temp_;
  // Built from temp_, which therefore has to be declared before it. The folder itself is created
  // by the tests.
  fs::path build_ = temp_.path() / "out" / "build" / "win-amd64";
  std::vector<std::string> logged_;
};

TEST_F(StaleCacheTest, KeptOnlyForTheSameCompiler) {
  struct Case {
    const char* name;
    std::string cache;
    bool cleared;
  };
  // The comparison ignores letter case, the direction of slashes and a carriage return at the line
  // end, and it takes the entry under either type, FILEPATH or STRING. Where two entries exist the
  // first decides, even if the second would match. A missing or empty entry counts as another
  // compiler.
  const Case cases[] = {
      {"same compiler, backslashes and upper case",
       "# cache\nCMAKE_CXX_COMPILER:FILEPATH=C:\\PROGRAM FILES\\LLVM\\BIN\\CLANG++.EXE\r\n", false},
      {"string entry", "CMAKE_CXX_COMPILER:STRING=C:/Program Files/LLVM/bin/clang++.exe\n", false},
      {"first entry wins",
       "CMAKE_CXX_COMPILER:FILEPATH=C:/msvc/cl.exe\n"
       "CMAKE_CXX_COMPILER:STRING=C:/Program Files/LLVM/bin/clang++.exe\n",
       true},
      {"other compiler", "CMAKE_CXX_COMPILER:FILEPATH=C:/mingw/bin/g++.exe\n", true},
      {"no entry", "CMAKE_C_COMPILER:FILEPATH=C:/x/clang.exe\n", true},
      {"empty entry", "CMAKE_CXX_COMPILER:FILEPATH=\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because a cleared case leaves no folder behind.
    WriteCache(c.cache);
    EXPECT_EQ(Clear(), c.cleared);
    // Clearing removes the whole build folder, not just the cache file in it.
    EXPECT_EQ(fs::exists(build_), !c.cleared);
    EXPECT_EQ(logged_, c.cleared ? std::vector<std::string>{"[SETUP] Clearing stale CMake build "
                                                            "cache (compiler changed)..."}
                                 : std::vector<std::string>{});
  }
}

TEST_F(StaleCacheTest, NoCacheFileDeletesNothing) {
  fs::create_directories(build_ / "CMakeCache.txt");  // a folder is not a cache file
  EXPECT_FALSE(Clear());
  EXPECT_TRUE(fs::exists(build_));
  EXPECT_TRUE(logged_.empty());
}

// The candidates are tried in turn, and each step below spoils one more of them until only the
// original path is left.
TEST(BatchSafeTempTest, FallsBackToShortFormThenLocalAppDataThenSystemRoot) {
  TempFolder temp;
  const fs::path unsafe = temp.path() / "Tom & Jerry (x)";
  fs::create_directories(unsafe);
  ScopedEnvironment env;

  EXPECT_EQ(SelectBatchSafeTempDir(temp.path()), temp.path());

  // With short names the 8.3 form avoids the characters.
  const fs::path chosen = SelectBatchSafeTempDir(unsafe);
  // Only the absence of the characters is checked, because the short name differs between volumes
  // and a volume without short names leads to a later candidate.
  EXPECT_EQ(chosen.native().find_first_of(L"()&^!%"), std::wstring::npos) << chosen;

  // A path with no short form (it does not exist) goes to %LOCALAPPDATA%\Temp.
  const fs::path missing = temp.path() / "a&b";
  env.Set(L"LOCALAPPDATA", (temp.path() / "local").native());
  EXPECT_EQ(SelectBatchSafeTempDir(missing), temp.path() / "local" / "Temp");
  // The test did not create this folder, so the selection has to create it.
  EXPECT_TRUE(fs::is_directory(temp.path() / "local" / "Temp"));

  // The "!" spoils this candidate too, which moves the choice on to the Temp folder under
  // SystemRoot.
  env.Set(L"LOCALAPPDATA", (temp.path() / "bad!local").native());
  fs::create_directories(temp.path() / "windows" / "Temp");
  env.Set(L"SystemRoot", (temp.path() / "windows").native());
  EXPECT_EQ(SelectBatchSafeTempDir(missing), temp.path() / "windows" / "Temp");

  env.Unset(L"LOCALAPPDATA");
  env.Set(L"SystemRoot", (temp.path() / "no-such-windows").native());
  // With no usable candidate left the path comes back unchanged, although it contains "&".
  EXPECT_EQ(SelectBatchSafeTempDir(missing), missing);
}

}  // namespace
}  // namespace brackenmoore
