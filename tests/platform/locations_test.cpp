/*
 * Checks where the program looks for its folders and how it finds a project source tree. The
 * folder tests set or unset environment variables through a ScopedEnvironment made afresh for each
 * table row, then compare the result with a literal path or one built from ExecutableDirectory or
 * the working folder. The source tree tests write small trees into a temporary folder and start
 * the search from places in or below them.
 */
#include "platform/locations.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/scoped_environment.h"
#include "app/temp_folder.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

TEST(LocationsTest, EnvironmentVariableEmptyCountsAsUnset) {
  ScopedEnvironment env;
  env.Set(L"BM_TEST_VALUE", L"x y");
  EXPECT_EQ(ReadEnvironmentVariable(L"BM_TEST_VALUE"), std::wstring(L"x y"));
  env.Set(L"BM_TEST_VALUE", L"");
  EXPECT_FALSE(ReadEnvironmentVariable(L"BM_TEST_VALUE"));
  env.Unset(L"BM_TEST_VALUE");
  EXPECT_FALSE(ReadEnvironmentVariable(L"BM_TEST_VALUE"));
}

TEST(LocationsTest, ExecutableDirectoryHoldsTheRunningProgram) {
  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  EXPECT_EQ(ExecutableDirectory(), fs::path(module).parent_path());
}

TEST(LocationsTest, ApplicationFoldersFollowLocalAppData) {
  const fs::path exe_dir = ExecutableDirectory();
  struct Case {
    const char* name;
    const wchar_t* local_app_data;  // nullptr: unset
    fs::path expected;
  };
  const Case cases[] = {
      {"set", L"C:\\Users\\p\\AppData\\Local", L"C:\\Users\\p\\AppData\\Local\\BrackenmooreRecomp"},
      {"trailing separator", L"C:\\L\\", L"C:\\L\\BrackenmooreRecomp"},
      {"empty", L"", exe_dir.native() + L"\\BrackenmooreRecomp"},
      {"unset", nullptr, exe_dir.native() + L"\\BrackenmooreRecomp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env;
    if (c.local_app_data) {
      env.Set(L"LOCALAPPDATA", c.local_app_data);
    } else {
      env.Unset(L"LOCALAPPDATA");
    }
    // The native strings are compared because path equality goes element by element: a doubled
    // separator after "C:\L\" would pass as equal there, but fails here.
    EXPECT_EQ(AppDataDirectory().native(), c.expected.native());
    EXPECT_EQ(ToolsDirectory().native(), c.expected.native() + L"\\tools");
    EXPECT_EQ(SdkCacheDirectory().native(), c.expected.native() + L"\\corvane-sdk");
  }
}

TEST(LocationsTest, DataFolderPrefersExplicitThenLauncherVariable) {
  const std::wstring default_data = ExecutableDirectory().native() + L"\\recompdata";
  struct Case {
    const char* name;
    const wchar_t* explicit_path;
    const wchar_t* launcher_data;  // nullptr: unset
    std::wstring expected;
  };
  // An empty explicit path counts as not given and lets the variable decide, and an empty variable
  // falls through to the default. Relative values from either source resolve against the working
  // folder, so "..\y" lands beside it, not in it.
  const Case cases[] = {
      {"explicit wins", L"D:\\x", L"E:\\y", L"D:\\x"},
      {"relative explicit is made full", L"data", L"E:\\y", (std::filesystem::current_path() / L"data").native()},
      {"relative variable is made full", L"", L"..\\y", (std::filesystem::current_path().parent_path() / L"y").native()},
      {"launcher variable", L"", L"E:\\y", L"E:\\y"},
      {"empty variable", L"", L"", default_data},
      {"unset variable", L"", nullptr, default_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env;
    if (c.launcher_data) {
      env.Set(L"RECOMPLAUNCHER_DATA", c.launcher_data);
    } else {
      env.Unset(L"RECOMPLAUNCHER_DATA");
    }
    EXPECT_EQ(ResolveDataDirectory(c.explicit_path).native(), c.expected);
  }
}

TEST(LocationsTest, JoinPathKeepsOneSeparatorAndPlatformRules) {
  struct Case {
    const wchar_t* base;
    const wchar_t* second;
    const wchar_t* expected;
  };
  // A bare "C:" gets no separator, since "C:\tools" would name the root instead of the drive's
  // current folder. A separator already there is kept, even "/". A second part with a drive
  // replaces the base, while "\x" keeps only the base's drive.
  const Case cases[] = {
      {L"C:", L"tools", L"C:tools"},
      {L"C:\\a\\", L"tools", L"C:\\a\\tools"},
      {L"C:\\a", L"tools", L"C:\\a\\tools"},
      {L"C:\\a/", L"x\\y", L"C:\\a/x\\y"},
      {L"", L"tools", L"tools"},
      {L"C:\\a", L"D:\\b", L"D:\\b"},
      {L"C:\\a\\b", L"\\x", L"C:\\x"},
      {L"C:\\a", L"D:x", L"D:x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.base, c.second).native(), std::wstring(c.expected))
        << fs::path(c.base) << " + " << fs::path(c.second);
  }
}

class SourceRootTest : public ::testing::Test {
 protected:
  // A folder that qualifies as a game source tree.
  fs::path MakeTree(const fs::path& root, bool manifest = true, bool cmake_file = true) {
    // The folder must exist first, as ofstream creates files but not their parents.
    fs::create_directories(root);
    if (manifest) std::ofstream(root / "brackenmoore_manifest.toml") << "[game]\n";
    if (cmake_file) std::ofstream(root / "CMakeLists.txt") << "project(x)\n";
    return root;
  }

  TempFolder temp_;
};

TEST_F(SourceRootTest, FoundAtMostFiveLevelsUp) {
  const fs::path proj = MakeTree(temp_.path() / "proj");
  const fs::path four_up = proj / "out" / "build" / "win-amd64" / "Release";
  const fs::path six_up = proj / "a" / "b" / "c" / "d" / "e" / "f";
  fs::create_directories(four_up);
  fs::create_directories(six_up);

  EXPECT_EQ(FindProjectSourceRootFrom({four_up}), proj);
  EXPECT_EQ(FindProjectSourceRootFrom({proj}), proj);
  // Five levels above this start is proj\a, so the search stops one short of proj. Starting from
  // the parent, proj\a\b\c\d\e, exactly five levels reach it.
  EXPECT_EQ(FindProjectSourceRootFrom({six_up}), fs::path());
  // The second candidate is still tried.
  EXPECT_EQ(FindProjectSourceRootFrom({six_up, six_up.parent_path()}), proj);
  // An empty candidate is passed over and does not end the search.
  EXPECT_EQ(FindProjectSourceRootFrom({fs::path(), four_up}), proj);
}

TEST_F(SourceRootTest, BothFilesMustBeRegularFiles) {
  const fs::path manifest_only = MakeTree(temp_.path() / "m", true, false);
  const fs::path cmake_only = MakeTree(temp_.path() / "c", false, true);
  const fs::path cmake_folder = MakeTree(temp_.path() / "f", true, false);
  // The name exists here, but as a folder, so a check for mere existence would wrongly accept this
  // tree.
  fs::create_directories(cmake_folder / "CMakeLists.txt");

  // The search climbs out of the temporary folder too, so these results need the folders above it
  // to lack the pair of files.
  EXPECT_EQ(FindProjectSourceRootFrom({manifest_only}), fs::path());
  EXPECT_EQ(FindProjectSourceRootFrom({cmake_only}), fs::path());
  EXPECT_EQ(FindProjectSourceRootFrom({cmake_folder}), fs::path());
}

TEST_F(SourceRootTest, WorkingFolderIsTheSecondCandidate) {
  const fs::path proj = MakeTree(temp_.path() / "proj");
  const fs::path work = proj / "w" / "x" / "y" / "z";
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  const fs::path found = FindProjectSourceRoot();
  // The working folder belongs to the whole process, so it is put back before the check. Windows
  // also refuses to delete a folder while it is a process's working folder.
  fs::current_path(previous);
  EXPECT_EQ(found, proj);
}

}  // namespace
}  // namespace brackenmoore
