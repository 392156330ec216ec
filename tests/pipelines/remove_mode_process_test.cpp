// Runs the real BrackenmooreRecompSetup.exe with --prepare and then --remove,
// as a launcher host does, and checks that the removal takes back what the
// run made and nothing else: the user's game image, SDK folder and own files
// stay, a running game stops it before anything is removed.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <set>

#include "app/program_runner.h"
#include "game_build/setup_record.h"
#include "game_build/uninstall_entry.h"
#include "pipelines/pipeline_world.h"
#include "pipelines/run_lock.h"
#include "toolchain/powershell_scripts.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

class RemoveModeTest : public PipelineWorld {
 protected:
  void SetUp() override {
    PipelineWorld::SetUp();
    if (IsSkipped()) return;
    PlaceProgram();
    data_ = temp_.path() / L"data dir";
    tools_ = data_ / L"cache" / L"tools";
  }

  // Visual Studio brings the compiler and CMake (and, with `ninja`, Ninja),
  // so that nothing of the toolchain lies in the data folder.
  void PlaceVisualStudioToolchain(bool ninja) {
    const fs::path vs = PlaceVisualStudio(true);
    WriteText(Vcvars(vs), "@echo off\r\nset \"VSCMD_ARG_TGT_ARCH=x64\"\r\n");
    clang_ = VsClangDir(vs) / L"clang++.exe";
    cmake_ = VsCmakeDir(vs) / L"cmake.exe";
    ASSERT_TRUE(PlaceCompiler(clang_.parent_path(), CompilerScenario()));
    ASSERT_TRUE(PlaceRealCmake(cmake_.parent_path()));
    if (ninja) {
      ASSERT_TRUE(PlaceRealNinja(VsNinjaDir(vs)));
    }
    PlaceTar();
  }

  ProgramRun Remove() { return RunSetup({L"--remove", L"--data", data_.native()}); }

  // Every path below `folder`, files and folders, relative to it.
  static std::set<std::wstring> Tree(const fs::path& folder) {
    std::set<std::wstring> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      paths.insert(fs::relative(it->path(), folder).native());
    }
    return paths;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    if (start != text.size()) lines.push_back(text.substr(start));
    return lines;
  }

  static bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // A second removal finds nothing to do.
  void ExpectNothingLeftToRemove() {
    const ProgramRun again = Remove();
    EXPECT_EQ(again.exit_code, 0) << again.std_err;
    EXPECT_EQ(again.std_out, "Nothing that BrackenmooreRecomp Setup made is recorded in " +
                                 Utf8(data_) + "; nothing was removed.\n");
    EXPECT_EQ(again.std_err, "");
  }

  fs::path data_;
  fs::path tools_;
};

// The user's disc image, SDK folder and a file of their own lie in the data
// folder itself; the clang stand-in sits in the tools folder, where Setup
// found it rather than installed it. All of them stay, named with why; the
// game, its build, game data, config.toml and the log go. A running game
// first stops the removal with nothing removed.
TEST_F(RemoveModeTest, AfterABuildEverythingSetupMadeGoesAndNothingElse) {
  PlaceToolchain(tools_);
  PlaceTar();
  const fs::path image = data_ / L"my game.iso";
  const fs::path sdk = data_ / L"my sdk";
  const fs::path notes = data_ / L"notes.txt";
  fs::create_directories(data_);
  ASSERT_TRUE(CopyFileW(image_.c_str(), image.c_str(), FALSE));
  MakeSdk(sdk);
  WriteText(notes, "my own notes");
  const ProgramRun prepared = RunSetup(
      {L"--prepare", L"--game", image.native(), L"--data", data_.native(), L"--sdk", sdk.native()});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.std_out << prepared.std_err;
  ASSERT_TRUE(IsFile(data_ / kSetupRecordName));
  const std::set<std::wstring> built = Tree(data_);

  // The game, started from its file, holds it: nothing is removed.
  const fs::path game = data_ / L"build" / L"brackenmoore.exe";
  ASSERT_TRUE(InstallToolDouble(game, ToolScenario().Wait(60000)));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION running{};
  std::wstring command = L"\"" + game.native() + L"\"";
  ASSERT_TRUE(CreateProcessW(game.c_str(), command.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &running));
  const ProgramRun refused = Remove();
  TerminateProcess(running.hProcess, 0);
  WaitForSingleObject(running.hProcess, 10000);
  CloseHandle(running.hThread);
  CloseHandle(running.hProcess);
  // What the stand-in game wrote beside itself.
  for (const wchar_t* name : {L"brackenmoore.record", L"brackenmoore.scenario"}) {
    fs::remove(data_ / L"build" / name);
  }
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.std_err,
            "brackenmoore.exe is in use; close the game and run --remove again.\n");
  EXPECT_EQ(Tree(data_), built);

  const ProgramRun run = Remove();
  EXPECT_EQ(run.exit_code, 0) << run.std_out << run.std_err;
  EXPECT_EQ(run.std_err, "");
  const std::vector<std::string> lines = Lines(run.std_out);
  for (const fs::path& removed :
       {data_ / L"build" / L"brackenmoore.exe", data_ / L"build" / L"corvane_runtime.dll",
        data_ / L"build" / L"build_version.txt", data_ / L"build", data_ / L"game_data",
        data_ / L"config.toml", data_ / L"setup.log"}) {
    EXPECT_TRUE(HasLine(lines, "Removed " + Utf8(removed))) << Utf8(removed) << "\n" << run.std_out;
  }
  for (const std::string& kept : {"Kept " + Utf8(image) + ": it holds your game files.",
                                  "Kept " + Utf8(sdk) + ": it holds the SDK folder you gave Setup.",
                                  "Kept " + Utf8(notes) + ": Setup did not make it.",
                                  "Kept " + Utf8(data_ / L"cache") + ": Setup did not make it."}) {
    EXPECT_TRUE(HasLine(lines, kept)) << kept << "\n" << run.std_out;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Freed ", 0), 0u) << run.std_out;
  EXPECT_NE(lines.back(), "Freed 0 bytes.");
  // No line names a system program: Setup installed none.
  EXPECT_EQ(run.std_out.find("stay installed"), std::string::npos);

  std::set<std::wstring> left = {L"my game.iso", L"notes.txt", L"cache", L"cache\\tools"};
  for (const std::wstring& path : Tree(data_)) {
    if (path.rfind(L"my sdk", 0) == 0 || path.rfind(L"cache\\tools\\llvm", 0) == 0) continue;
    EXPECT_TRUE(left.count(path) == 1) << Utf8(path);
  }
  EXPECT_EQ(ReadText(image), ReadText(image_));
  EXPECT_EQ(ReadText(notes), "my own notes");
  EXPECT_TRUE(IsFile(sdk / L"bin" / L"corvane.exe"));
  EXPECT_TRUE(IsFile(clang_));
  ExpectNothingLeftToRemove();
}

// A run that downloaded portable Ninja and the SDK into the data folder's
// cache: with the game outside, everything Setup made goes and the data
// folder with it.
TEST_F(RemoveModeTest, WhatSetupDownloadedGoesAndTheFolderWithIt) {
  // Visual Studio brings no Ninja, which Setup downloads.
  PlaceVisualStudioToolchain(/*ninja=*/false);
  const fs::path released_ninja = temp_.path() / L"released ninja";
  ASSERT_TRUE(PlaceRealNinja(released_ninja));
  const fs::path released_sdk = temp_.path() / L"released sdk";
  MakeSdk(released_sdk);
  const fs::path cache = data_ / L"cache" / L"corvane-sdk";
  ToolScenario downloads;
  downloads.When("brackenmoore_install_ninja.ps1")
      .Copy(released_ninja / L"ninja.exe", tools_ / L"ninja" / L"ninja.exe");
  downloads.When("brackenmoore_fetch_corvane.ps1");
  CopyTreeTo(downloads, released_sdk, cache / L"corvane-sdk-0.12.0");
  ASSERT_TRUE(SetToolScenario(powershell_, downloads));

  const ProgramRun prepared =
      RunSetup({L"--prepare", L"--game", image_.native(), L"--data", data_.native()});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.std_out << prepared.std_err;
  ASSERT_TRUE(IsFile(tools_ / L"ninja" / kUnpackFinishedMarker));
  ASSERT_TRUE(IsFile(cache / kUnpackFinishedMarker));

  const ProgramRun run = Remove();
  EXPECT_EQ(run.exit_code, 0) << run.std_out << run.std_err;
  const std::vector<std::string> lines = Lines(run.std_out);
  for (const fs::path& removed : {tools_ / L"ninja", cache, data_ / L"cache", data_}) {
    EXPECT_TRUE(HasLine(lines, "Removed " + Utf8(removed))) << Utf8(removed) << "\n" << run.std_out;
  }
  EXPECT_FALSE(Exists(data_));
  // The user's image and the tools found elsewhere are untouched.
  EXPECT_TRUE(IsFile(image_));
  EXPECT_TRUE(IsFile(cmake_));
  ExpectNothingLeftToRemove();
}

// The record is only believed about the folder it lies in (and Setup's own
// application folder): a path outside is named and left, as is what holds
// the user's game. System programs Setup installed are named at the end.
TEST_F(RemoveModeTest, ARecordIsBelievedOnlyAboutItsOwnFolder) {
  const fs::path outside = temp_.path() / L"outside.txt";
  const fs::path outside_tree = temp_.path() / L"outside folder";
  const fs::path game = data_ / L"game_data" / L"my game.iso";
  WriteText(outside, "not Setup's");
  WriteText(outside_tree / L"file.txt", "not Setup's either");
  WriteText(game, "the user's image");
  WriteText(data_ / L"config.toml", "[game]\n");
  fs::permissions(data_ / L"config.toml", fs::perms::owner_write, fs::perm_options::remove);
  std::string error;
  ASSERT_TRUE(WriteSetupRecord(data_,
                               {{MadeKind::kFile, outside},
                                {MadeKind::kTree, outside_tree},
                                {MadeKind::kTree, data_ / L"game_data"},
                                {MadeKind::kFile, data_ / L"config.toml"},
                                {MadeKind::kUserGame, game},
                                {MadeKind::kSystemTool, kVsBuildToolsName},
                                {MadeKind::kSystemTool, kLlvmName}},
                               error))
      << error;

  const ProgramRun run = Remove();
  EXPECT_EQ(run.exit_code, 0) << run.std_err;
  const std::vector<std::string> expected = {
      // A read-only file of Setup's goes too.
      "Removed " + Utf8(data_ / L"config.toml"),
      "Kept " + Utf8(outside_tree) + ": it lies outside " + Utf8(data_) + ".",
      "Kept " + Utf8(data_ / L"game_data") + ": it holds your game files.",
      "Kept " + Utf8(outside) + ": it lies outside " + Utf8(data_) + ".",
      "Visual Studio Build Tools and LLVM stay installed; remove them in Apps & Features if "
      "nothing else uses them.",
  };
  std::vector<std::string> lines = Lines(run.std_out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Freed 7 bytes.");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(lines, sorted) << run.std_out;
  EXPECT_EQ(ReadText(outside), "not Setup's");
  EXPECT_TRUE(IsFile(outside_tree / L"file.txt"));
  EXPECT_EQ(ReadText(game), "the user's image");
  ExpectNothingLeftToRemove();
}

// What cannot be removed (a file another program holds) stays in the record
// for the next try, and so does the Apps & Features entry, the user's way
// back to it; the next removal takes both.
TEST_F(RemoveModeTest, WhatCouldNotBeRemovedIsTriedAgainAndKeepsTheEntry) {
  const fs::path held = data_ / L"corvane_runtime.dll";
  WriteText(held, "MZ game");
  std::string error;
  UninstallEntry entry;
  entry.display_version = L"0.1.0";
  entry.install_location = data_;
  entry.display_icon = held;
  entry.uninstall_string = L"unused";
  ASSERT_TRUE(RegisterUninstallEntry(entry, error)) << error;
  ASSERT_TRUE(WriteSetupRecord(
      data_, {{MadeKind::kFile, held}, {MadeKind::kUninstallEntry, kUninstallKeyName}}, error))
      << error;

  HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const ProgramRun refused = Remove();
  CloseHandle(holder);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.std_err.rfind("Could not remove " + Utf8(held) + ": ", 0), 0u)
      << refused.std_err;
  EXPECT_TRUE(IsFile(held));
  EXPECT_EQ(UninstallEntryLocation(), std::optional<fs::path>(data_));

  const ProgramRun run = Remove();
  EXPECT_EQ(run.exit_code, 0) << run.std_err;
  EXPECT_EQ(run.std_out, "Removed " + Utf8(held) + "\nRemoved the Apps & Features entry " +
                             "BrackenmooreRecomp\nRemoved " + Utf8(data_) + "\nFreed 7 bytes.\n");
  EXPECT_FALSE(UninstallEntryLocation().has_value());
  ExpectNothingLeftToRemove();
}

// As a user meets it: folders named "Zoë’s games [PC]" and "100% done", a
// relative --data, a removal while another Setup run works (refused with
// nothing removed), a build killed half-way (what it made so far goes), and
// a second removal (nothing to do).
TEST_F(RemoveModeTest, OddFoldersARelativeDataFolderAnotherRunAndAKilledBuild) {
  PlaceVisualStudioToolchain(/*ninja=*/true);
  const fs::path parent = temp_.path() / L"Zo\u00eb\u2019s games [PC]";
  data_ = parent / L"100% done";
  fs::create_directories(parent);
  const std::vector<std::wstring> remove = {L"--remove", L"--data", L"100% done"};

  // The build is killed while it links.
  ToolScenario slow_link = DetectedCompiler();
  slow_link.When("-o Release\\brackenmoore.exe").Wait(60000);
  slow_link.Otherwise().WriteOutput("stand-in object");
  ASSERT_TRUE(SetToolScenario(clang_, slow_link));
  ProgramLaunch launch;
  launch.exe = program_;
  launch.args = {L"--prepare", L"--game", image_.native(), L"--data",
                 L"100% done", L"--sdk",  sdk_.native()};
  launch.working_dir = parent;
  launch.while_running = [&](HANDLE setup, DWORD) {
    for (int i = 0; i < 600 && LinkCalls().empty(); ++i) Sleep(100);
    TerminateProcess(setup, 9);
  };
  const ProgramRun killed = RunProgram(launch);
  ASSERT_EQ(killed.exit_code, 9) << killed.std_out << killed.std_err;
  ASSERT_TRUE(IsFile(data_ / kSetupRecordName));
  ASSERT_TRUE(IsFile(data_ / L"setup.log"));

  // Another run holds the run lock: nothing is removed.
  {
    RunLock held;
    std::string error;
    ASSERT_TRUE(LockSetupRun(held, error)) << error;
    const ProgramRun refused = RunSetup(remove, parent);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.std_err,
              "Another BrackenmooreRecomp Setup run is working; wait until it has finished and "
              "try again.\n");
    EXPECT_EQ(refused.std_out, "");
    EXPECT_TRUE(IsFile(data_ / L"setup.log"));
  }

  const ProgramRun run = RunSetup(remove, parent);
  EXPECT_EQ(run.exit_code, 0) << run.std_out << run.std_err;
  const std::vector<std::string> lines = Lines(run.std_out);
  EXPECT_TRUE(HasLine(lines, "Removed " + Utf8(data_ / L"setup.log"))) << run.std_out;
  EXPECT_TRUE(HasLine(lines, "Removed " + Utf8(data_))) << run.std_out;
  EXPECT_FALSE(Exists(data_));
  EXPECT_TRUE(IsFile(image_));
  const ProgramRun again = RunSetup(remove, parent);
  EXPECT_EQ(again.exit_code, 0) << again.std_err;
  EXPECT_EQ(again.std_out, "Nothing that BrackenmooreRecomp Setup made is recorded in " +
                               Utf8(data_) + "; nothing was removed.\n");
}

}  // namespace
}  // namespace brackenmoore
