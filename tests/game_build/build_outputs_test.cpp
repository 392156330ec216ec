/*
 * Runs InstallBuildOutputs and RemovePreviousBuildOutputs on real files in a temporary directory
 * and checks what is left on disk and which error text comes back. A test lays out stub files with
 * WriteFile, makes the call, then inspects the folders through FileNames and ReadFile. The stub
 * contents are short words such as "old game" and "new game", so reading a file tells which copy
 * survived. Failures are provoked through the file system itself: a folder or file in the way, or
 * a handle opened without sharing.
 */
#include "game_build/build_outputs.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <set>

#include "app/temp_folder.h"
#include "assets/text_encoding.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, since ofstream does not. The stream is a temporary, so the
// file is closed again when the statement ends and cannot block a later copy or an exclusive open.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so absence has to be checked with
// fs::exists instead.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists one level only, folders included. The set makes the order of the directory listing
// irrelevant, but the spelling of each name still counts.
std::set<std::wstring> FileNames(const fs::path& folder) {
  std::set<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// temp_ must stay the first member, because the other two paths are built from it. Neither folder
// exists until a test creates it.
class BuildOutputsTest : public ::testing::Test {
 protected:
  TempFolder temp_;
  fs::path output_ = temp_.path() / "out" / "Release";
  fs::path install_ = temp_.path() / "install dir";
};

TEST_F(BuildOutputsTest, InstallsTheGameAndItsDllsOnly) {
  WriteFile(output_ / "brackenmoore.exe", "new game");
  WriteFile(output_ / "corvane_runtime.dll", "dll 1");
  WriteFile(output_ / "SDL2.DLL", "dll 2");
  // Expected to stay behind: ".dll" and ".DLL" are installed, this mixed spelling is not.
  WriteFile(output_ / "helper.Dll", "mixed case");
  WriteFile(output_ / "brackenmoore.pdb", "pdb");
  WriteFile(output_ / "brackenmoore.lib", "lib");
  WriteFile(output_ / "Brackenmoore.EXE.manifest", "other");
  // A folder named like a DLL: neither it nor the DLL inside it may reach the install folder.
  fs::create_directories(output_ / "plugins.dll");
  WriteFile(output_ / "plugins.dll" / "inner.dll", "nested");
  WriteFile(install_ / "brackenmoore.exe", "old game");
  WriteFile(install_ / "config.toml", "kept");

  std::string error;
  ASSERT_TRUE(InstallBuildOutputs(output_, install_, error)) << error;
  EXPECT_EQ(FileNames(install_),
            (std::set<std::wstring>{L"brackenmoore.exe", L"corvane_runtime.dll", L"SDL2.DLL",
                                    L"config.toml"}));
  EXPECT_EQ(ReadFile(install_ / "brackenmoore.exe"), "new game");
  EXPECT_EQ(ReadFile(install_ / "config.toml"), "kept");
}

TEST_F(BuildOutputsTest, MissingExecutableIsReported) {
  fs::create_directories(output_ / "brackenmoore.exe");  // a folder does not count
  WriteFile(output_ / "a.dll", "dll");
  std::string error;
  EXPECT_FALSE(InstallBuildOutputs(output_, install_, error));
  EXPECT_EQ(error, "Build succeeded, but brackenmoore.exe was not found in: " + output_.string());
  // The executable is looked for before the install folder is created, so a failed check leaves no
  // trace.
  EXPECT_FALSE(fs::exists(install_));
}

TEST_F(BuildOutputsTest, UncreatableInstallFolderIsReported) {
  WriteFile(output_ / "brackenmoore.exe", "game");
  WriteFile(install_, "a file where the folder should be");
  std::string error;
  EXPECT_FALSE(InstallBuildOutputs(output_, install_, error));
  // rfind with position 0 tests for a prefix; the text after it is left open here.
  EXPECT_EQ(error.rfind("Failed to create output directory: ", 0), 0u) << error;
}

TEST_F(BuildOutputsTest, LockedTargetStopsWithFailedToCopy) {
  WriteFile(output_ / "brackenmoore.exe", "game");
  WriteFile(install_ / "brackenmoore.exe", "running game");
  // The running game holds its executable open without sharing.
  HANDLE running = CreateFileW((install_ / "brackenmoore.exe").c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  std::string error;
  const bool installed = InstallBuildOutputs(output_, install_, error);
  // Closed before the checks, because ReadFile could not open the file while it is held without
  // sharing.
  CloseHandle(running);
  EXPECT_FALSE(installed);
  EXPECT_EQ(error.rfind("Failed to copy brackenmoore.exe: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Failed to copy brackenmoore.exe: ").size());
  EXPECT_EQ(ReadFile(install_ / "brackenmoore.exe"), "running game");
}

// Files are replaced only when complete, and the previous game goes first:
// whatever stops an install midway leaves either the previous game with its
// own DLLs or no game at all (not built), and no partial file behind.
TEST_F(BuildOutputsTest, AnInstallStoppedMidwayLeavesNoMixedGame) {
  const struct {
    const char* name;
    fs::path held;  // opened without sharing while installing
    const char* error_prefix;
    const char* game_left;  // empty: none
    const char* dll_left;
  } cases[] = {
      {"a DLL cannot be read", output_ / "corvane_runtime.dll",
       "Failed to copy corvane_runtime.dll: ", "", "old dll"},
      {"a DLL cannot be replaced", install_ / "corvane_runtime.dll",
       "Failed to copy corvane_runtime.dll: ", "", "old dll"},
      {"the game cannot be replaced (it is running)", install_ / "brackenmoore.exe",
       "Failed to copy brackenmoore.exe: ", "old game", "old dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four files are written anew for each case, since the case before may have removed the
    // installed game.
    WriteFile(output_ / "brackenmoore.exe", "new game");
    WriteFile(output_ / "corvane_runtime.dll", "new dll");
    WriteFile(install_ / "brackenmoore.exe", "old game");
    WriteFile(install_ / "corvane_runtime.dll", "old dll");
    // Share mode 0 makes other opens fail: on a source file it stops the read, on an installed
    // file the replacement.
    HANDLE held = CreateFileW(c.held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::string error;
    EXPECT_FALSE(InstallBuildOutputs(output_, install_, error));
    CloseHandle(held);
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), std::string(c.error_prefix).size());
    // An empty game_left demands that the file is gone; ReadFile alone could not tell a missing
    // file from an empty one.
    if (*c.game_left == '\0') {
      EXPECT_FALSE(fs::exists(install_ / "brackenmoore.exe"));
    } else {
      EXPECT_EQ(ReadFile(install_ / "brackenmoore.exe"), c.game_left);
    }
    EXPECT_EQ(ReadFile(install_ / "corvane_runtime.dll"), c.dll_left);
    for (const std::wstring& name : FileNames(install_)) {
      EXPECT_EQ(name.find(L".partial"), std::wstring::npos);
    }
  }
}

TEST_F(BuildOutputsTest, PreviousOutputsAreRemovedBeforeABuild) {
  WriteFile(output_ / "brackenmoore.exe", "stale game");
  WriteFile(output_ / "corvane_runtime.dll", "stale dll");
  WriteFile(output_ / "brackenmoore.pdb", "kept");
  std::string error;
  ASSERT_TRUE(RemovePreviousBuildOutputs(output_, error)) << error;
  EXPECT_EQ(FileNames(output_), std::set<std::wstring>{L"brackenmoore.pdb"});
  // A folder that does not exist has nothing to remove and counts as success.
  EXPECT_TRUE(RemovePreviousBuildOutputs(temp_.path() / "never built", error)) << error;

  // The build that follows produces no game: nothing stale can be installed.
  EXPECT_FALSE(InstallBuildOutputs(output_, install_, error));
  EXPECT_EQ(error, "Build succeeded, but brackenmoore.exe was not found in: " +
                       assets::PathToUtf8(output_));
}

}  // namespace
}  // namespace brackenmoore
