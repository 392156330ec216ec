/*
 * Runs InstallBuildOutputs and RemovePreviousBuildOutputs on real files in a temporary folder and
 * compares the names, contents and error text they leave. The fixture gives each test its own
 * build and install paths, which the test fills with short marker texts, so a file's content tells
 * whether it is the old or the new one. Failures are provoked for real: a folder or file in the
 * way, a handle opened without sharing, a running process. Those handles and processes have to be
 * gone before the results are read back.
 */
#include "game_build/build_outputs.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/temp_folder.h"
#include "assets/text_encoding.h"
#include "doubles/tool_double_scenario.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and no
// handle of the test's own is in the way of the install. Binary mode keeps the bytes as given.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as an empty string, so comparing with a
// non-empty marker also fails when the file is not there.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists direct entries, folders included, without descending. The folder has to exist, because
// directory_iterator throws otherwise.
std::set<std::wstring> FileNames(const fs::path& folder) {
  std::set<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class BuildOutputsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are built from it, and members are initialized
  // in order of declaration. Neither path exists on disk until a test creates it.
  TempFolder temp_;
  fs::path output_ = temp_.path() / "out" / "Release";
  fs::path install_ = temp_.path() / "install dir";
};

TEST_F(BuildOutputsTest, InstallsTheGameAndItsDllsOnly) {
  WriteFile(output_ / "brackenmoore.exe", "new game");
  WriteFile(output_ / "corvane_runtime.dll", "dll 1");
  WriteFile(output_ / "SDL2.DLL", "dll 2");
  // Expected to stay behind: the names checked below include the .dll and .DLL spellings but not
  // this one.
  WriteFile(output_ / "helper.Dll", "mixed case");
  WriteFile(output_ / "brackenmoore.pdb", "pdb");
  WriteFile(output_ / "brackenmoore.lib", "lib");
  WriteFile(output_ / "Brackenmoore.EXE.manifest", "other");
  // A folder whose name ends in .dll is not a DLL to install, and the DLL inside it is not picked
  // up either.
  fs::create_directories(output_ / "plugins.dll");
  WriteFile(output_ / "plugins.dll" / "inner.dll", "nested");
  WriteFile(install_ / "brackenmoore.exe", "old game");
  WriteFile(install_ / "config.toml", "kept");

  std::string error;
  std::vector<fs::path> installed;
  ASSERT_TRUE(InstallBuildOutputs(output_, install_, error, &installed)) << error;
  // Counted before the comparison as a set, which would hide a name reported twice.
  ASSERT_EQ(installed.size(), 3u);
  // The game comes last in the list; the order of the DLLs is left open, hence the set below.
  EXPECT_EQ(installed.back(), L"brackenmoore.exe");
  EXPECT_EQ(std::set<fs::path>(installed.begin(), installed.end()),
            (std::set<fs::path>{L"brackenmoore.exe", L"corvane_runtime.dll", L"SDL2.DLL"}));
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
  // The missing game is noticed before anything is written: even with a.dll ready to copy, the
  // install folder is not created.
  EXPECT_FALSE(fs::exists(install_));
}

TEST_F(BuildOutputsTest, UncreatableInstallFolderIsReported) {
  WriteFile(output_ / "brackenmoore.exe", "game");
  WriteFile(install_, "a file where the folder should be");
  std::string error;
  EXPECT_FALSE(InstallBuildOutputs(output_, install_, error));
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(error.rfind("Failed to create output directory: ", 0), 0u) << error;
}

constexpr char kGameInUse[] = "brackenmoore.exe is in use; close the game and run Setup again.";

// Every new file is copied beside its target before any target is replaced:
// whatever stops an install before its last step leaves the previous game
// with its own DLLs, and no partial file behind. A running game (its
// executable held) is named as such.
TEST_F(BuildOutputsTest, AnInstallThatFailsLeavesThePreviousGame) {
  const fs::path game = install_ / "brackenmoore.exe";
  const struct {
    const char* name;
    fs::path held;  // opened without sharing while installing; empty: the game runs
    std::string error_prefix;
  } cases[] = {
      {"a DLL cannot be read", output_ / "corvane_runtime.dll",
       "Failed to copy corvane_runtime.dll: "},
      {"the new game cannot be read", output_ / "brackenmoore.exe",
       "Failed to copy brackenmoore.exe: "},
      {"a DLL cannot be replaced", install_ / "corvane_runtime.dll",
       "Failed to copy corvane_runtime.dll: "},
      {"the game is running", {}, kGameInUse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same files, whatever the case before it did.
    WriteFile(output_ / "brackenmoore.exe", "new game");
    WriteFile(output_ / "corvane_runtime.dll", "new dll");
    WriteFile(install_ / "corvane_runtime.dll", "old dll");
    HANDLE held = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION running{};
    if (c.held.empty()) {
      // A program started from the game's file, which stays until it is ended.
      ASSERT_TRUE(InstallToolDouble(game, ToolScenario().Wait(60000)));
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      // The quotes are needed because the install folder's name contains a space. CreateProcessW
      // may write to the command line, so it gets a modifiable string.
      std::wstring command = L"\"" + game.native() + L"\"";
      ASSERT_TRUE(CreateProcessW(game.c_str(), command.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &startup, &running));
    } else {
      WriteFile(game, "old game");
      // Share mode 0 makes any other attempt to open the file fail until this handle is closed.
      held = CreateFileW(c.held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    // Read here because the content differs by case: "old game", or the bytes of the tool double
    // when the game is running.
    const std::string old_game = ReadFile(game);
    std::string error;
    EXPECT_FALSE(InstallBuildOutputs(output_, install_, error));
    // Closed before the checks below, since in one case the held file is the installed DLL that
    // they read.
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (running.hProcess != nullptr) {
      TerminateProcess(running.hProcess, 0);
      // TerminateProcess does not wait for the process to end. Until it has, its executable stays
      // locked and the temporary folder could not be removed.
      WaitForSingleObject(running.hProcess, INFINITE);
      CloseHandle(running.hThread);
      CloseHandle(running.hProcess);
    }
    if (c.error_prefix == kGameInUse) {
      EXPECT_EQ(error, kGameInUse);
    } else {
      EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
      // A reason has to follow the prefix.
      EXPECT_GT(error.size(), c.error_prefix.size());
    }
    EXPECT_EQ(ReadFile(game), old_game);
    EXPECT_EQ(ReadFile(install_ / "corvane_runtime.dll"), "old dll");
    for (const std::wstring& name : FileNames(install_)) {
      EXPECT_EQ(name.find(L".partial"), std::wstring::npos);
    }
  }
}

// Read-only files, from the SDK through the build or left by an earlier
// install, are replaced, and the installed copies are not read-only.
TEST_F(BuildOutputsTest, ReadOnlyFilesAreReplacedAndNotPassedOn) {
  WriteFile(output_ / "brackenmoore.exe", "new game");
  WriteFile(output_ / "corvane_runtime.dll", "new dll");
  WriteFile(install_ / "brackenmoore.exe", "old game");
  WriteFile(install_ / "corvane_runtime.dll", "old dll");
  WriteFile(install_ / "corvane_runtime.dll.partial", "left by a killed run");
  for (const fs::path& file :
       {output_ / "corvane_runtime.dll", install_ / "brackenmoore.exe",
        install_ / "corvane_runtime.dll", install_ / "corvane_runtime.dll.partial"}) {
    // Set after all the writing, because a read-only file could not be opened for writing again.
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  }
  std::string error;
  ASSERT_TRUE(InstallBuildOutputs(output_, install_, error)) << error;
  EXPECT_EQ(ReadFile(install_ / "brackenmoore.exe"), "new game");
  EXPECT_EQ(ReadFile(install_ / "corvane_runtime.dll"), "new dll");
  // The leftover .partial file is gone too, although it was read-only.
  EXPECT_EQ(FileNames(install_),
            (std::set<std::wstring>{L"brackenmoore.exe", L"corvane_runtime.dll"}));
  for (const wchar_t* name : {L"brackenmoore.exe", L"corvane_runtime.dll"}) {
    // A missing file fails here as well: GetFileAttributesW then returns a value with all bits
    // set, so the masked result is not 0.
    EXPECT_EQ(GetFileAttributesW((install_ / name).c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << name;
  }

  // The build's own read-only outputs go before the next build.
  ASSERT_TRUE(RemovePreviousBuildOutputs(output_, error)) << error;
  EXPECT_TRUE(FileNames(output_).empty());
}

TEST_F(BuildOutputsTest, PreviousOutputsAreRemovedBeforeABuild) {
  WriteFile(output_ / "brackenmoore.exe", "stale game");
  WriteFile(output_ / "corvane_runtime.dll", "stale dll");
  WriteFile(output_ / "brackenmoore.pdb", "kept");
  std::string error;
  ASSERT_TRUE(RemovePreviousBuildOutputs(output_, error)) << error;
  EXPECT_EQ(FileNames(output_), std::set<std::wstring>{L"brackenmoore.pdb"});
  // A build folder that does not exist counts as already cleared, as before a first build.
  EXPECT_TRUE(RemovePreviousBuildOutputs(temp_.path() / "never built", error)) << error;

  // The build that follows produces no game: nothing stale can be installed.
  EXPECT_FALSE(InstallBuildOutputs(output_, install_, error));
  EXPECT_EQ(error, "Build succeeded, but brackenmoore.exe was not found in: " +
                       assets::PathToUtf8(output_));
}

}  // namespace
}  // namespace brackenmoore
