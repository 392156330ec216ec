// Runs the real BrackenmooreRecompSetup.exe, copied into a fresh folder so its
// <exe dir>\recompdata is the test's own, and observes which mode it chose.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/program_runner.h"
#include "app/run_modes.h"
#include "app/scoped_environment.h"
#include "app/temp_folder.h"
#include "ui/setup_window.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

class RunModesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = temp_.path() / "BrackenmooreRecompSetup.exe";
    ASSERT_TRUE(CopyFileW((BinaryDirectory() / "BrackenmooreRecompSetup.exe").c_str(),
                          program_.c_str(), FALSE));
    env_.Unset(L"RECOMPLAUNCHER");
    env_.Unset(L"RECOMPLAUNCHER_DATA");
    env_.Unset(L"FAKE_GAME_EXIT_CODE");
    env_.Unset(L"FAKE_GAME_WAIT_MS");
  }

  fs::path DefaultDataDir() const { return temp_.path() / "recompdata"; }

  // Installs the stand-in game as <data>\build\brackenmoore.exe.
  void InstallFakeGame(const fs::path& data_dir) {
    // Existing folders are no error here, and FALSE lets CopyFileW overwrite an earlier copy, so a
    // second call for the same folder works. A failed ASSERT leaves only this helper; the test
    // runs on.
    fs::create_directories(data_dir / "build");
    ASSERT_TRUE(CopyFileW((BinaryDirectory() / "fake_game.exe").c_str(),
                          (data_dir / "build" / "brackenmoore.exe").c_str(), FALSE));
  }

  // The game's command line and working folder, as it recorded them.
  std::vector<std::string> LaunchRecord(const fs::path& data_dir) {
    // If the game never ran, the file cannot be opened and the loop ends at once. Tests rely on
    // that: an empty result means not launched.
    std::ifstream in(data_dir / "build" / "launch_record.txt", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  struct Outcome {
    ProgramRun run;
    bool window_shown = false;
  };

  // Runs the program; if its window appears, checks it is the setup window
  // and closes it like a user would.
  Outcome Run(std::vector<std::wstring> args) {
    Outcome outcome;
    ProgramLaunch launch;
    launch.exe = program_;
    launch.args = std::move(args);
    // Capturing outcome by reference carries the flag out of the callback. WM_CLOSE is posted, not
    // sent, so the callback does not wait for the window to handle it.
    launch.while_running = [&](HANDLE process, DWORD process_id) {
      HWND window = WaitForProcessWindow(process, process_id, kSetupWindowClass, 30000);
      if (!window) return;
      outcome.window_shown = true;
      PostMessageW(window, WM_CLOSE, 0, 0);
    };
    outcome.run = RunProgram(launch);
    EXPECT_TRUE(outcome.run.started);
    EXPECT_FALSE(outcome.run.timed_out);
    return outcome;
  }

  TempFolder temp_;
  ScopedEnvironment env_;
  fs::path program_;
};

TEST_F(RunModesProcessTest, WindowIsTheFixedSizeSetupWindow) {
  ProgramLaunch launch;
  launch.exe = program_;
  // An ASSERT in the callback leaves just the callback. The flag makes the test fail as well when
  // the callback never reaches its end.
  bool checked = false;
  launch.while_running = [&](HANDLE process, DWORD process_id) {
    HWND window = WaitForProcessWindow(process, process_id, kSetupWindowClass, 30000);
    ASSERT_NE(window, nullptr);
    wchar_t title[128] = {};
    GetWindowTextW(window, title, 128);
    EXPECT_STREQ(title, L"BrackenmooreRecomp \u2014 Setup & Builder");
    // WS_MAXIMIZEBOX and WS_THICKFRAME are in the mask but not in the expected value, so they must
    // be clear: the user can neither maximise the window nor drag its edges. Bits outside the
    // mask, such as WS_VISIBLE, are ignored.
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME),
              WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right - client.left, 684);
    EXPECT_EQ(client.bottom - client.top, 520);
    checked = true;
    PostMessageW(window, WM_CLOSE, 0, 0);
  };
  const ProgramRun run = RunProgram(launch);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.std_out, "");
  EXPECT_EQ(run.std_err, "");
}

TEST_F(RunModesProcessTest, AutomaticLaunchNeedsMarkerExactlyOneAndABuiltGame) {
  struct Case {
    const char* name;
    const wchar_t* marker;  // nullptr: unset
    bool game_built;
    std::vector<std::wstring> args;
    bool expect_launch;
  };
  // The marker is compared as text: 01 equals 1 as a number, and "1 " would pass after trimming,
  // yet both must open the window. The last row keeps a correct marker but has no game.
  const Case cases[] = {
      {"marker 1 and built game", L"1", true, {}, true},
      {"marker 1 with forwarded arguments only", L"1", true, {L"-windowed"}, true},
      {"marker yes", L"yes", true, {}, false},
      {"marker 01", L"01", true, {}, false},
      {"marker with trailing space", L"1 ", true, {}, false},
      {"empty marker", L"", true, {}, false},
      {"no marker", nullptr, true, {}, false},
      {"game not built", L"1", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // A launch record left by an earlier row would break the rows that expect no launch.
    fs::remove_all(DefaultDataDir(), ec);
    if (c.game_built) InstallFakeGame(DefaultDataDir());
    if (c.marker) {
      env_.Set(L"RECOMPLAUNCHER", c.marker);
    } else {
      env_.Unset(L"RECOMPLAUNCHER");
    }
    // Closing the window gives exit code 0, so a 7 can only be the game's own code, handed on by
    // Setup.
    env_.Set(L"FAKE_GAME_EXIT_CODE", L"7");
    const Outcome outcome = Run(c.args);
    if (c.expect_launch) {
      EXPECT_FALSE(outcome.window_shown);
      EXPECT_EQ(outcome.run.exit_code, 7);
      EXPECT_FALSE(LaunchRecord(DefaultDataDir()).empty());
    } else {
      EXPECT_TRUE(outcome.window_shown);
      EXPECT_EQ(outcome.run.exit_code, 0);
      EXPECT_TRUE(LaunchRecord(DefaultDataDir()).empty());
    }
  }
}

TEST_F(RunModesProcessTest, AFlagDisablesTheAutomaticLaunch) {
  InstallFakeGame(DefaultDataDir());
  // Marker and built game together launch without a window in the table above, so a missing record
  // here is due to the flag.
  env_.Set(L"RECOMPLAUNCHER", L"1");
  const Outcome outcome = Run({L"--check-env"});
  EXPECT_FALSE(outcome.window_shown);
  EXPECT_TRUE(LaunchRecord(DefaultDataDir()).empty());
}

TEST_F(RunModesProcessTest, PlayPassesDataConfigGamePathAndForwardedArguments) {
  const fs::path data = temp_.path() / "my data";
  InstallFakeGame(data);
  env_.Set(L"FAKE_GAME_EXIT_CODE", L"2");
  // Arguments meant for the game are taken from both sides of --play, keep their order and follow
  // Setup's own options. The empty one must come out as "" or the game would get one argument
  // fewer. The data folder has a space in its name and is quoted; C:\g.iso has none and is not.
  const Outcome outcome = Run({L"-windowed", L"--play", L"--data", data.native(), L"--game",
                               L"C:\\g.iso", L"", L"--fullscreen=1"});
  EXPECT_FALSE(outcome.window_shown);
  EXPECT_EQ(outcome.run.exit_code, 2);
  const std::string data_utf8 = data.string();
  const std::vector<std::string> record = LaunchRecord(data);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0], "\"" + data_utf8 + "\\build\\brackenmoore.exe\" --data \"" + data_utf8 +
                           "\" --config \"" + data_utf8 +
                           "\\config.toml\" --game-path C:\\g.iso --no-wizard -windowed \"\" "
                           "--fullscreen=1");
  EXPECT_EQ(record[1], data_utf8 + "\\build");
}

// Setup's build tools end with it; the game it started does not.
TEST_F(RunModesProcessTest, TheGameOutlivesSetup) {
  const fs::path data = temp_.path() / "data";
  InstallFakeGame(data);
  env_.Set(L"FAKE_GAME_WAIT_MS", L"3000");
  ProgramLaunch launch;
  launch.exe = program_;
  launch.args = {L"--play", L"--data", data.native()};
  // Setup is killed after about 1 s, while a game told to wait 3 s should still be running. Exit
  // code 9 below shows that Setup was itself still there to be killed; had it ended earlier, its
  // own code would appear.
  launch.while_running = [](HANDLE setup, DWORD) {
    Sleep(1000);
    TerminateProcess(setup, 9);
  };
  EXPECT_EQ(RunProgram(launch).exit_code, 9);
  // With Setup gone there is no process left here to wait on, so the record is read again every
  // 100 ms, for at most 100 × 100 ms = 10 s.
  for (int i = 0; i < 100 && LaunchRecord(data).size() < 2; ++i) Sleep(100);
  EXPECT_EQ(LaunchRecord(data).size(), 2u) << "the game ended with Setup";
}

TEST_F(RunModesProcessTest, LauncherMarkerAddsNoWizardWithoutGamePath) {
  InstallFakeGame(DefaultDataDir());
  // No game path is given in this test, so --no-wizard can only come from the marker.
  env_.Set(L"RECOMPLAUNCHER", L"1");
  const Outcome outcome = Run({L"--play"});
  EXPECT_EQ(outcome.run.exit_code, 0);
  const std::vector<std::string> record = LaunchRecord(DefaultDataDir());
  ASSERT_EQ(record.size(), 2u);
  EXPECT_NE(record[0].find(" --no-wizard"), std::string::npos) << record[0];
  EXPECT_EQ(record[0].find("--game-path"), std::string::npos) << record[0];
}

TEST_F(RunModesProcessTest, PlayWithoutBuiltGameExitsThree) {
  const fs::path data = temp_.path() / "empty";
  fs::create_directories(data / "build" / "brackenmoore.exe");  // a folder does not count
  const Outcome outcome = Run({L"--play", L"--data", data.native()});
  EXPECT_FALSE(outcome.window_shown);
  EXPECT_EQ(outcome.run.exit_code, 3);
  EXPECT_EQ(outcome.run.std_out, "");
  EXPECT_EQ(outcome.run.std_err, "brackenmoore.exe has not been built yet: " + data.string() +
                                     "\\build\\brackenmoore.exe. Build it first: run Setup, or "
                                     "--prepare.\n");
}

// --help, -h, /? and --version print to the standard output the caller
// supplied and end at once, without a window; with no standard output (as
// from Explorer) the text comes in a message box.
TEST_F(RunModesProcessTest, HelpAndVersionGoWhereTheCallerCanReadThem) {
  const std::string version = "BrackenmooreRecomp Setup " + std::string(BM_TEST_PROGRAM_VERSION);
  const struct {
    const wchar_t* arg;
    std::string first_line;
  } cases[] = {
      {L"--help", version + ": builds Brackenmoore for Windows from your own copy of the game."},
      {L"-h", version + ": builds Brackenmoore for Windows from your own copy of the game."},
      {L"/?", version + ": builds Brackenmoore for Windows from your own copy of the game."},
      {L"--version", version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arg, c.arg + wcslen(c.arg)));
    const Outcome piped = Run({c.arg});
    EXPECT_FALSE(piped.window_shown);
    EXPECT_EQ(piped.run.exit_code, 0);
    // Just the first line is compared. Without a line feed, find gives npos and substr takes the
    // whole text.
    EXPECT_EQ(piped.run.std_out.substr(0, piped.run.std_out.find('\n')), c.first_line);
    EXPECT_EQ(piped.run.std_out.back(), '\n');
    EXPECT_EQ(piped.run.std_err, "");
    if (c.first_line != version) {
      for (const char* part : {"--check-env", "--prepare", "--play", "--remove", "--data",
                               "--game", "--sdk", "RECOMPLAUNCHER_DATA", "progress <fraction>",
                               "wrong-input game", "3 when not built"}) {
        EXPECT_NE(piped.run.std_out.find(part), std::string::npos) << part;
      }
    }

    std::wstring box_text;
    ProgramLaunch launch;
    launch.exe = program_;
    launch.args = {c.arg};
    // Withholding the standard handles reproduces a start from Explorer. The callback then looks
    // for window class #32770, the system's dialog class, which message boxes use.
    launch.std_handles = false;
    launch.while_running = [&](HANDLE process, DWORD process_id) {
      HWND box = WaitForProcessWindow(process, process_id, L"#32770", 30000);
      if (!box) return;
      wchar_t text[4096] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 4096);
      box_text = text;
      // This acts as a click on OK. Without it the box would stay open and the program would not
      // end.
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    };
    const ProgramRun boxed = RunProgram(launch);
    EXPECT_EQ(boxed.exit_code, 0);
    EXPECT_EQ(box_text.substr(0, box_text.find(L'\n')),
              std::wstring(c.first_line.begin(), c.first_line.end()));
  }
}

// A mode that passes arguments on to the game passes these on too.
TEST_F(RunModesProcessTest, TheGameStillGetsHelpAndVersionArguments) {
  const fs::path data = temp_.path() / "data";
  InstallFakeGame(data);
  const Outcome played = Run({L"--play", L"--data", data.native(), L"--help", L"--version"});
  EXPECT_EQ(played.run.exit_code, 0);
  EXPECT_EQ(played.run.std_out, "");
  std::vector<std::string> record = LaunchRecord(data);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_NE(record[0].find(" --help --version"), std::string::npos) << record[0];

  // The first run's record has to go, or the checks below could pass on it without a second
  // launch.
  fs::remove(data / "build" / "launch_record.txt");
  env_.Set(L"RECOMPLAUNCHER", L"1");
  // There is no --data this time, so the data folder reaches Setup through the environment. The
  // marker turns -h from a request for Setup's help into an argument for the game.
  env_.Set(L"RECOMPLAUNCHER_DATA", data.native());
  const Outcome launched = Run({L"-h"});
  EXPECT_EQ(launched.run.std_out, "");
  record = LaunchRecord(data);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_NE(record[0].find(" -h"), std::string::npos) << record[0];
}

}  // namespace
}  // namespace brackenmoore
