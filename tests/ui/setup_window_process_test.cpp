// The real setup program in its window mode, driven from this process with
// window messages the way a user types and clicks: the real CMake and Ninja
// for Windows with a stand-in compiler at the places real installations use
// build the game's embedded sources against the stub SDK, from a generated
// disc image, and the stand-in game is the build's output.

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "app/program_runner.h"
#include "assets/text_encoding.h"
#include "config/user_config.h"
#include "doubles/build_tool_scenarios.h"
#include "doubles/scanner_double_runner.h"
#include "fixtures/xdvdfs_image_builder.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/toolchain_world.h"
#include "ui/setup_controls.h"
#include "ui/setup_window.h"
#include "ui/window_driver.h"
#include "ui/window_screenshot.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kCaption[] = L"BrackenmooreRecomp Setup";
constexpr wchar_t kCompleteCaption[] = L"BrackenmooreRecomp Setup \u2014 Complete";
constexpr wchar_t kErrorCaption[] = L"BrackenmooreRecomp Setup \u2014 Error";
constexpr wchar_t kReadyStatus[] =
    L"Ready. Select your Brackenmoore ISO and click 'Install & Build'.";
constexpr wchar_t kFailedStatus[] = L"Build failed (see log below).";
constexpr wchar_t kDoneStatus[] = L"Done! BrackenmooreRecomp has been built and installed.";
constexpr wchar_t kFirstRunLine[] = L"=== BrackenmooreRecomp Clean-Room Setup & Builder ===";
constexpr wchar_t kStandaloneLine[] =
    L"Mode: Standalone installer (Clean-Room build sources embedded).";
constexpr wchar_t kSdkDownloadLine[] =
    L"Corvane SDK: will be downloaded automatically from GitHub Releases (v0.12.0).";
constexpr wchar_t kToolchainLine[] =
    L"Build toolchain detected (VS Build Tools, Clang++, CMake, Ninja).";

// The compiler's command line when it links the game, and the source whose
// compile fails in a failing build.
constexpr char kLinkOutput[] = "-o Release\\brackenmoore.exe";
constexpr char kFailingSource[] = "timing_hooks.cpp";
// The stub SDK's runtime DLL, which the game's build copies beside brackenmoore.exe.
constexpr char kRuntimeDll[] = "MZ runtime dll";

std::wstring Wide(const fs::path& path) { return path.native(); }

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets Wine's screen DPI (LogPixels) for the programs started while it
// lives; Wine reads it when a program starts.
class ScopedLogPixels {
 public:
  explicit ScopedLogPixels(DWORD dpi) {
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0,
                    KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr);
    DWORD size = sizeof(old_);
    had_value_ = RegQueryValueExW(key_, L"LogPixels", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&old_), &size) == ERROR_SUCCESS;
    EXPECT_EQ(RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                             sizeof(dpi)),
              ERROR_SUCCESS);
  }
  ~ScopedLogPixels() {
    if (had_value_) {
      RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old_),
                     sizeof(old_));
    } else {
      RegDeleteValueW(key_, L"LogPixels");
    }
    RegCloseKey(key_);
  }
  ScopedLogPixels(const ScopedLogPixels&) = delete;
  ScopedLogPixels& operator=(const ScopedLogPixels&) = delete;

 private:
  HKEY key_ = nullptr;
  DWORD old_ = 0;
  bool had_value_ = false;
};

// Makes the calling thread per-monitor DPI aware while it lives, so that it
// sees other programs' windows in their own pixels.
class ScopedPerMonitorDpiThread {
 public:
  ScopedPerMonitorDpiThread() {
    old_ = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  ~ScopedPerMonitorDpiThread() {
    if (old_ != nullptr) SetThreadDpiAwarenessContext(old_);
  }
  ScopedPerMonitorDpiThread(const ScopedPerMonitorDpiThread&) = delete;
  ScopedPerMonitorDpiThread& operator=(const ScopedPerMonitorDpiThread&) = delete;

 private:
  DPI_AWARENESS_CONTEXT old_ = nullptr;
};

// The open menu (a popup of the system's menu class) of the process; null
// when none is shown.
HWND VisibleMenuOf(DWORD process_id) {
  for (HWND menu = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); menu != nullptr;
       menu = FindWindowExW(nullptr, menu, L"#32768", nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(menu, &owner);
    if (owner == process_id && IsWindowVisible(menu)) return menu;
  }
  return nullptr;
}

class SetupWindowTest : public ToolchainWorld {
 protected:
  void SetUp() override {
    ToolchainWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    program_dir_ = temp_.path() / L"program";
    fs::create_directories(program_dir_);
    ASSERT_TRUE(CopyFileW((BinaryDirectory() / L"BrackenmooreRecompSetup.exe").c_str(),
                          (program_dir_ / L"BrackenmooreRecompSetup.exe").c_str(), FALSE));
    local_app_data_ = temp_.path() / L"local";
    fs::create_directories(local_app_data_);
    env_.Set(L"LOCALAPPDATA", local_app_data_.native());
    env_.Unset(L"CORVANE_SDK");
    env_.Unset(L"RECOMPLAUNCHER");
    env_.Unset(L"FAKE_GAME_EXIT_CODE");
  }

  fs::path AppData() const { return local_app_data_ / L"BrackenmooreRecomp"; }
  static fs::path Workspace(const fs::path& install_dir) { return install_dir / L"build_src"; }

  // vcvars64.bat (a real batch file), the real CMake and Ninja where Build
  // Tools keep them and the clang stand-in in Build Tools' LLVM folder, all
  // inside one Visual Studio folder, and a tar.exe on the search path that
  // really unpacks the embedded sources. The build compiles the game's real
  // sources, and its link leaves the stand-in game as brackenmoore.exe.
  void PlaceBuildTools() {
    vs_ = PlaceVisualStudio(/*with_vcvars=*/true);
    std::ofstream(Vcvars(vs_), std::ios::binary) << "@echo off\r\nset \"VSCMD_VER=17.0\"\r\n";
    ASSERT_TRUE(PlaceCompiler(VsClangDir(vs_), BuildSucceeds()));
    ASSERT_TRUE(PlaceRealCmake(VsCmakeDir(vs_)));
    ASSERT_TRUE(PlaceRealNinja(VsNinjaDir(vs_)));
    ASSERT_TRUE(InstallToolDouble(path_dir_ / L"tar.exe", ToolScenario().Unzip()));
    // Read by CMake when it configures a new build folder.
    env_.Set(L"CMAKE_TOOLCHAIN_FILE", WriteStandInCompilerToolchain(temp_.path()).native());
  }

  // What clang.exe and clang++.exe do from now on.
  void SetCompiler(const ToolScenario& scenario) {
    for (const wchar_t* name : {L"clang++.exe", L"clang.exe"}) {
      ASSERT_TRUE(SetToolScenario(VsClangDir(vs_) / name, scenario));
    }
  }

  // The compiler's runs whose command line holds `part`: " -c " for compiles
  // (not detection), kLinkOutput for the game's link.
  std::vector<ToolCall> CompilerCalls(std::string_view part) const {
    std::vector<ToolCall> calls;
    for (const ToolCall& call : ReadToolCalls(VsClangDir(vs_) / L"clang++.exe")) {
      if (call.command_line.find(part) != std::string::npos) calls.push_back(call);
    }
    return calls;
  }

  static fs::path FakeGame() { return BinaryDirectory() / L"fake_game.exe"; }

  static ToolScenario BuildSucceeds() { return CompilerScenario(GameRun()); }

  // A compile error in one of the game's sources.
  static ToolScenario BuildFails() {
    CompilerRun run = GameRun();
    run.failing_source = kFailingSource;
    return CompilerScenario(run);
  }

  static CompilerRun GameRun() {
    CompilerRun run;
    run.game_exe = FakeGame();
    return run;
  }

  // The link prints `output` and, after `pause_ms`, leaves the stand-in game.
  static ToolScenario LinkPrintsAndWaits(std::string_view output, int pause_ms = 0) {
    ToolScenario scenario;
    scenario.When("-dumpmachine").Out(kMsvcTriple);
    scenario.When(kLinkOutput);
    if (!output.empty()) scenario.Out(output);
    scenario.Wait(pause_ms).CopyOutput(FakeGame());
    scenario.Otherwise().WriteOutput("stand-in object");
    return scenario;
  }

  // The stub SDK, with its runtime as a DLL.
  static fs::path MakeSdk(const fs::path& folder) {
    EXPECT_TRUE(PlaceStubSdk(folder, kRuntimeDll));
    return folder;
  }

  fs::path WriteGameImage(
      const std::vector<fixtures::ImageItem>& items = fixtures::GameTreeItems()) {
    const fs::path iso = temp_.path() / L"Brackenmoore (USA).iso";
    std::string error;
    EXPECT_TRUE(fixtures::WriteXdvdfsImage(iso, items, {}, &error)) << error;
    return iso;
  }

  // Starts the program, hands its window to `drive`, then closes the window
  // like a user; the program must end by itself with exit code 0.
  void RunWindow(const std::function<void()>& drive) {
    ProgramLaunch launch;
    launch.exe = program_dir_ / L"BrackenmooreRecompSetup.exe";
    launch.working_dir = program_dir_;
    launch.timeout_ms = 30000;
    launch.while_running = [&](HANDLE process, DWORD process_id) {
      process_id_ = process_id;
      window_ = WaitForProcessWindow(process, process_id, kSetupWindowClass, 30000);
      ASSERT_NE(window_, nullptr);
      drive();
      PostMessageW(window_, WM_CLOSE, 0, 0);
    };
    const ProgramRun run = RunProgram(launch);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
  }

  HWND Item(int id) const { return GetDlgItem(window_, id); }
  std::wstring Text(int id) const { return ControlText(Item(id)); }
  // The log's lines as its box shows them. Ninja 1.12.1 passes on the CR LF
  // line ends of a command's output as CR CR LF (a Ninja fault, fixed in later
  // versions); the log keeps the extra CR, which the box shows as part of the
  // line break, so it is left out here.
  std::vector<std::wstring> LogLines() const {
    std::vector<std::wstring> lines = SplitLines(Text(IDC_LOG));
    for (std::wstring& line : lines) {
      if (!line.empty() && line.back() == L'\r') line.pop_back();
    }
    return lines;
  }
  LRESULT Progress() const { return SendTo(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0); }
  // The identifier of the control with the keyboard focus, after waiting
  // for it to be `id`.
  int FocusAfterKeys(int id) const {
    WaitUntil([&] { return FocusIn(window_) == Item(id); }, 5000);
    HWND focus = FocusIn(window_);
    if (focus != nullptr && focus != Item(id)) {
      wchar_t class_name[64] = {};
      GetClassNameW(focus, class_name, 64);
      std::printf("focus on %s \"%s\"\n", assets::PathToUtf8(class_name).c_str(),
                  assets::PathToUtf8(ControlText(focus)).c_str());
    }
    return focus == nullptr ? -1 : focus == window_ ? -2 : GetDlgCtrlID(focus);
  }
  // Keys for the program: to its open box or dialog if any, else its window,
  // made the foreground window again should another program have taken it.
  void Press(std::initializer_list<WORD> keys) {
    BringProgramToForeground();
    PressKeys(keys);
  }
  void Type(std::wstring_view text) {
    BringProgramToForeground();
    TypeKeys(text);
  }
  void BringProgramToForeground() {
    const std::vector<HWND> boxes = MessageBoxesOf(process_id_);
    HWND target = boxes.empty() ? window_ : boxes.back();
    if (GetForegroundWindow() != target) {
      EXPECT_TRUE(BringToForeground(target));
    }
  }
  // Whether Enter now presses the button `id` (drawn with the heavy frame).
  bool IsDefaultButton(int id) const {
    return (GetWindowLongPtrW(Item(id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
  }
  bool Ticked(int id) const { return SendTo(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }

  // Whether all twelve inputs (fields, browse buttons, lists, check box,
  // "Install & Build") are enabled, or all disabled.
  bool InputsAre(bool enabled) const {
    for (int id = IDC_GAME_SOURCE; id <= IDC_INSTALL_BUILD; ++id) {
      if ((IsWindowEnabled(Item(id)) != FALSE) != enabled) return false;
    }
    return true;
  }

  // Fills the fields as a user types them and clears the shortcut box, so
  // no test leaves a link on the shared desktop.
  void FillForm(const fs::path& game, const fs::path& install_dir) {
    TypeInto(Item(IDC_GAME_SOURCE), Wide(game));
    TypeInto(Item(IDC_INSTALL_DIR), Wide(install_dir));
    Click(Item(IDC_SHORTCUT));
    EXPECT_TRUE(WaitUntil([&] { return !Ticked(IDC_SHORTCUT); }));
    EXPECT_EQ(Text(IDC_GAME_SOURCE), Wide(game));
    EXPECT_EQ(Text(IDC_INSTALL_DIR), Wide(install_dir));
  }

  // What a test saw of a run, from its click to the box that ends it.
  struct RunWatch {
    HWND box = nullptr;
    bool went_busy = false;  // all inputs and "Launch Game" disabled
    bool log_filled_while_busy = false;
    std::vector<LRESULT> progress;       // each new bar position, in order
    std::vector<std::wstring> statuses;  // each new status line, in order
  };

  // Clicks "Install & Build" and watches the window until the box with
  // `caption` opens.
  RunWatch BuildUntilBox(const wchar_t* caption) {
    RunWatch watch;
    Click(Item(IDC_INSTALL_BUILD));
    WaitUntil(
        [&] {
          // Looked for first, so the positions the run ended with are seen
          // even when its last steps pass between two looks.
          watch.box = FindMessageBox(process_id_, caption);
          if (InputsAre(false) && !IsWindowEnabled(Item(IDC_LAUNCH_GAME))) {
            watch.went_busy = true;
            if (!watch.log_filled_while_busy && LogLines().size() > 1) {
              watch.log_filled_while_busy = true;
            }
          }
          const LRESULT position = Progress();
          if (watch.progress.empty() || watch.progress.back() != position) {
            watch.progress.push_back(position);
          }
          const std::wstring status = Text(IDC_STATUS);
          if (watch.statuses.empty() || watch.statuses.back() != status) {
            watch.statuses.push_back(status);
          }
          return watch.box != nullptr;
        },
        60000);
    EXPECT_TRUE(watch.went_busy);
    EXPECT_TRUE(watch.log_filled_while_busy);
    EXPECT_NE(watch.box, nullptr) << "no box captioned " << assets::PathToUtf8(caption)
                                  << ", log:\n"
                                  << assets::PathToUtf8(Text(IDC_LOG));
    return watch;
  }

  void Screenshot(std::string_view suffix = {}) {
    // Let the program finish painting what the last messages changed.
    SendTo(window_, WM_NULL);
    Sleep(300);
    std::vector<HWND> shown = MessageBoxesOf(process_id_);
    shown.insert(shown.begin(), window_);
    EXPECT_TRUE(ScreenshotForCurrentTest(shown, suffix));
  }

  fs::path program_dir_;
  fs::path local_app_data_;
  fs::path vs_;
  DWORD process_id_ = 0;
  HWND window_ = nullptr;
};

struct ExpectedControl {
  int id;
  const wchar_t* class_name;
  std::wstring text;
  RECT rect;  // x, y, right, bottom in the window's client area
  DWORD style;
  DWORD ex_style;
};

TEST_F(SetupWindowTest, OpensWithEveryControlInPlaceAndTheFirstLogLines) {
  // Every input is a tab stop; every control starts a group of its own but
  // the second button of a pair. An '&' marks an access key, drawn as an
  // underline, so the texts read as before.
  constexpr DWORD kBase = WS_CHILD | WS_VISIBLE;
  constexpr DWORD kLabel = kBase | WS_GROUP;
  constexpr DWORD kField = kBase | WS_GROUP | WS_TABSTOP | ES_AUTOHSCROLL;
  constexpr DWORD kButton = kBase | WS_GROUP | WS_TABSTOP | BS_PUSHBUTTON;
  constexpr DWORD kSecondButton = kBase | WS_TABSTOP | BS_PUSHBUTTON;
  constexpr DWORD kList = kBase | WS_GROUP | WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL;
  const auto at = [](int x, int y, int w, int h) { return RECT{x, y, x + w, y + h}; };
  const std::vector<ExpectedControl> expected = {
      {0, L"Static", L"BrackenmooreRecomp \u2014 Clean-Room Windows Installer & Builder",
       at(16, 14, 650, 24), kLabel | SS_NOPREFIX, 0},
      {0, L"Static",
       L"Select your own Xbox 360 Brackenmoore ISO (or extracted folder). Corvane SDK will be "
       L"downloaded automatically if needed, and brackenmoore.exe will be built locally.",
       at(16, 40, 650, 34), kLabel, 0},
      {0, L"Static", L"1. &Brackenmoore ISO / Folder:", at(16, 85, 180, 20), kLabel, 0},
      {IDC_GAME_SOURCE, L"Edit", L"", at(198, 82, 310, 24), kField, WS_EX_CLIENTEDGE},
      {IDC_BROWSE_ISO, L"Button", L"I&SO...", at(514, 82, 68, 24), kButton, 0},
      {IDC_BROWSE_FOLDER, L"Button", L"&Folder...", at(588, 82, 78, 24), kSecondButton, 0},
      {0, L"Static", L"2. &Corvane SDK (auto if empty):", at(16, 119, 180, 20), kLabel, 0},
      {IDC_SDK_DIR, L"Edit", L"", at(198, 116, 384, 24), kField, WS_EX_CLIENTEDGE},
      {IDC_BROWSE_SDK, L"Button", L"Br&owse...", at(588, 116, 78, 24), kButton, 0},
      {0, L"Static", L"3. Install &Directory:", at(16, 153, 180, 20), kLabel, 0},
      {IDC_INSTALL_DIR, L"Edit", Wide(AppData()), at(198, 150, 384, 24), kField, WS_EX_CLIENTEDGE},
      {IDC_BROWSE_INSTALL, L"Button", L"Bro&wse...", at(588, 150, 78, 24), kButton, 0},
      {0, L"Static", L"ISO &Mode:", at(16, 191, 72, 20), kLabel, 0},
      {IDC_ISO_MODE, L"ComboBox", L"Direct ISO (recommended)", at(90, 188, 172, 100), kList, 0},
      {0, L"Static", L"&Language:", at(272, 191, 66, 20), kLabel, 0},
      {IDC_LANGUAGE, L"ComboBox", L"English (En)", at(340, 188, 114, 140), kList, 0},
      {0, L"Static", L"&Resolution:", at(464, 191, 70, 20), kLabel, 0},
      {IDC_RESOLUTION, L"ComboBox", L"1x (720p)", at(538, 188, 128, 120), kList, 0},
      {IDC_SHORTCUT, L"Button", L"Create Desk&top shortcut", at(16, 226, 210, 22),
       kBase | WS_GROUP | WS_TABSTOP | BS_AUTOCHECKBOX, 0},
      {IDC_INSTALL_BUILD, L"Button", L"&Install && Build", at(390, 222, 150, 30),
       kBase | WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
      {IDC_LAUNCH_GAME, L"Button", L"Launch &Game", at(548, 222, 118, 30),
       kSecondButton | WS_DISABLED, 0},
      {IDC_STATUS, L"Static", kReadyStatus, at(16, 262, 650, 20), kLabel | SS_NOPREFIX, 0},
      {IDC_PROGRESS, L"msctls_progress32", L"", at(16, 284, 650, 20), kBase | PBS_SMOOTH, 0},
      {IDC_LOG, L"Edit", L"", at(16, 312, 650, 200),
       kBase | WS_GROUP | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL,
       WS_EX_CLIENTEDGE},
  };
  // Nothing installed: every tool is reported missing, in the words
  // detection uses for this very machine.
  const std::string missing_report = DetectToolchain(AppData() / L"tools").missing_report;
  ASSERT_FALSE(missing_report.empty());

  RunWindow([&] {
    std::vector<HWND> children;
    for (HWND child = GetWindow(window_, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      children.push_back(child);
    }
    ASSERT_EQ(children.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const ExpectedControl& want = expected[i];
      HWND control = children[i];
      SCOPED_TRACE("control " + std::to_string(i) + " (id " + std::to_string(want.id) + ")");
      wchar_t class_name[64] = {};
      GetClassNameW(control, class_name, 64);
      EXPECT_EQ(_wcsicmp(class_name, want.class_name), 0) << assets::PathToUtf8(class_name);
      EXPECT_EQ(GetDlgCtrlID(control), want.id);
      if (want.id != IDC_LOG) {
        EXPECT_EQ(ControlText(control), want.text);
      }
      RECT rect = ControlRect(control);
      DWORD style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
      DWORD want_style = want.style;
      if (_wcsicmp(class_name, L"ComboBox") == 0) {
        // A drop-down list sizes itself to its closed field, and hands the
        // scroll bar style to its list (whether it keeps a copy differs
        // between systems); the height and style it was created with are
        // checked where the creation can be watched, in the in-process test.
        rect.bottom = want.rect.bottom;
        style &= ~WS_VSCROLL;
        want_style &= ~WS_VSCROLL;
      }
      EXPECT_EQ(rect.left, want.rect.left);
      EXPECT_EQ(rect.top, want.rect.top);
      EXPECT_EQ(rect.right, want.rect.right);
      EXPECT_EQ(rect.bottom, want.rect.bottom);
      EXPECT_EQ(style, want_style) << std::hex << style;
      EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(control, GWL_EXSTYLE)), want.ex_style)
          << std::hex << GetWindowLongPtrW(control, GWL_EXSTYLE);
    }

    const struct {
      int id;
      std::vector<std::wstring> items;
    } lists[] = {
        {IDC_ISO_MODE, {L"Direct ISO (recommended)", L"Extract all files"}},
        {IDC_LANGUAGE,
         {L"English (En)", L"French (Fr)", L"German (De)", L"Spanish (Es)", L"Italian (It)"}},
        {IDC_RESOLUTION, {L"1x (720p)", L"2x (1440p)", L"3x (4K)", L"4x (5K)"}},
    };
    for (const auto& list : lists) {
      SCOPED_TRACE("list " + std::to_string(list.id));
      EXPECT_EQ(ComboItems(Item(list.id)), list.items);
      EXPECT_EQ(SendTo(Item(list.id), CB_GETCURSEL, 0, 0), 0);
    }
    EXPECT_TRUE(Ticked(IDC_SHORTCUT));
    EXPECT_EQ(SendTo(Item(IDC_PROGRESS), PBM_GETRANGE, TRUE, 0), 0);
    EXPECT_EQ(SendTo(Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, 0), 100);
    EXPECT_EQ(Progress(), 0);
    EXPECT_EQ(Text(IDC_LOG), std::wstring(kStandaloneLine) + L"\r\n" + kSdkDownloadLine +
                                 L"\r\nMissing build tools will be installed automatically "
                                 L"during setup:\r\n" +
                                 assets::Utf8ToWide(missing_report) + L"\r\n");
    Screenshot();
  });
}

// The idle window from the keyboard alone, with real key presses: the focus
// starts in the game field, Tab and Shift+Tab visit every enabled input in
// reading order and wrap, Enter presses the default button, Space a check
// box, the lists open and change with the keys, access keys reach their
// fields, the focus comes back after a message box, and Escape closes.
TEST_F(SetupWindowTest, TheKeyboardAloneReachesAndWorksEveryInput) {
  RunWindow([&] {
    EXPECT_EQ(GetWindowLongPtrW(window_, GWL_EXSTYLE) & WS_EX_CONTROLPARENT, WS_EX_CONTROLPARENT);
    ASSERT_TRUE(BringToForeground(window_));
    ASSERT_EQ(FocusAfterKeys(IDC_GAME_SOURCE), IDC_GAME_SOURCE);

    // "Launch Game" is disabled and skipped.
    const int order[] = {IDC_GAME_SOURCE, IDC_BROWSE_ISO,  IDC_BROWSE_FOLDER,  IDC_SDK_DIR,
                         IDC_BROWSE_SDK,  IDC_INSTALL_DIR, IDC_BROWSE_INSTALL, IDC_ISO_MODE,
                         IDC_LANGUAGE,    IDC_RESOLUTION,  IDC_SHORTCUT,       IDC_INSTALL_BUILD,
                         IDC_LOG,         IDC_GAME_SOURCE};
    for (size_t i = 1; i < std::size(order); ++i) {
      SCOPED_TRACE("Tab to control " + std::to_string(order[i]));
      Press({VK_TAB});
      ASSERT_EQ(FocusAfterKeys(order[i]), order[i]);
      // The focused push button is the one Enter presses, else "Install & Build".
      const bool on_button = order[i] == IDC_BROWSE_ISO || order[i] == IDC_BROWSE_FOLDER ||
                             order[i] == IDC_BROWSE_SDK || order[i] == IDC_BROWSE_INSTALL ||
                             order[i] == IDC_INSTALL_BUILD;
      const int default_id = on_button ? order[i] : IDC_INSTALL_BUILD;
      EXPECT_TRUE(WaitUntil(
          [&] {
            return IsDefaultButton(default_id) &&
                   (default_id == IDC_INSTALL_BUILD || !IsDefaultButton(IDC_INSTALL_BUILD));
          },
          5000));
    }
    for (size_t i = std::size(order) - 1; i-- > 0;) {
      SCOPED_TRACE("Shift+Tab to control " + std::to_string(order[i]));
      Press({VK_SHIFT, VK_TAB});
      ASSERT_EQ(FocusAfterKeys(order[i]), order[i]);
    }

    // Space presses the focused button; the file dialog it opens closes with
    // Escape, and the focus is back on the button.
    Press({VK_TAB});
    ASSERT_EQ(FocusAfterKeys(IDC_BROWSE_ISO), IDC_BROWSE_ISO);
    Press({VK_SPACE});
    HWND picker = WaitForMessageBox(process_id_, L"Select your Xbox 360 Brackenmoore ISO", 10000);
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(BringToForeground(picker));
    Press({VK_ESCAPE});
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(picker); }, 5000));
    EXPECT_EQ(FocusAfterKeys(IDC_BROWSE_ISO), IDC_BROWSE_ISO);
    EXPECT_TRUE(IsWindow(window_));
    Press({VK_SHIFT, VK_TAB});
    ASSERT_EQ(FocusAfterKeys(IDC_GAME_SOURCE), IDC_GAME_SOURCE);

    // Typing goes into the focused field; Tab selects a field's whole text.
    Type(L"D:\\Games\\x.iso");
    EXPECT_TRUE(WaitUntil([&] { return Text(IDC_GAME_SOURCE) == L"D:\\Games\\x.iso"; }, 5000));

    // Access keys: a label's moves the focus to its field, the check box's
    // ticks it.
    const struct {
      WORD key;
      int id;
    } access_keys[] = {{'C', IDC_SDK_DIR},    {'D', IDC_INSTALL_DIR}, {'M', IDC_ISO_MODE},
                       {'R', IDC_RESOLUTION}, {'L', IDC_LANGUAGE},    {'B', IDC_GAME_SOURCE}};
    for (const auto& access : access_keys) {
      SCOPED_TRACE(std::string("Alt+") + static_cast<char>(access.key));
      Press({VK_MENU, access.key});
      EXPECT_EQ(FocusAfterKeys(access.id), access.id);
    }
    Press({VK_MENU, 'T'});
    EXPECT_TRUE(WaitUntil([&] { return !Ticked(IDC_SHORTCUT); }, 5000));

    // Space toggles the focused check box.
    Press({VK_MENU, 'R'});
    ASSERT_EQ(FocusAfterKeys(IDC_RESOLUTION), IDC_RESOLUTION);
    Press({VK_TAB});
    ASSERT_EQ(FocusAfterKeys(IDC_SHORTCUT), IDC_SHORTCUT);
    Press({VK_SPACE});
    EXPECT_TRUE(WaitUntil([&] { return Ticked(IDC_SHORTCUT); }, 5000));
    Press({VK_SPACE});
    EXPECT_TRUE(WaitUntil([&] { return !Ticked(IDC_SHORTCUT); }, 5000));
    EXPECT_EQ(FocusAfterKeys(IDC_SHORTCUT), IDC_SHORTCUT);

    // A list changes with the arrows, opens with Alt+Down and takes the
    // highlighted item with Enter (which then starts nothing).
    Press({VK_MENU, 'L'});
    ASSERT_EQ(FocusAfterKeys(IDC_LANGUAGE), IDC_LANGUAGE);
    Press({VK_DOWN});
    EXPECT_TRUE(WaitUntil([&] { return SendTo(Item(IDC_LANGUAGE), CB_GETCURSEL) == 1; }, 5000));
    Press({VK_MENU, VK_DOWN});
    EXPECT_TRUE(
        WaitUntil([&] { return SendTo(Item(IDC_LANGUAGE), CB_GETDROPPEDSTATE) != 0; }, 5000));
    Screenshot("-list");
    Press({VK_DOWN});
    Press({VK_DOWN});
    Press({VK_RETURN});
    EXPECT_TRUE(
        WaitUntil([&] { return SendTo(Item(IDC_LANGUAGE), CB_GETDROPPEDSTATE) == 0; }, 5000));
    EXPECT_EQ(SendTo(Item(IDC_LANGUAGE), CB_GETCURSEL), 3);
    Press({VK_UP});
    EXPECT_TRUE(WaitUntil([&] { return SendTo(Item(IDC_LANGUAGE), CB_GETCURSEL) == 2; }, 5000));
    // Escape in an opened list closes the list, not the window.
    Press({VK_MENU, VK_DOWN});
    EXPECT_TRUE(WaitUntil([&] { return SendTo(Item(IDC_LANGUAGE), CB_GETDROPPEDSTATE) != 0; },
                          5000));
    Press({VK_ESCAPE});
    EXPECT_TRUE(WaitUntil([&] { return SendTo(Item(IDC_LANGUAGE), CB_GETDROPPEDSTATE) == 0; },
                          5000));
    EXPECT_EQ(SendTo(Item(IDC_LANGUAGE), CB_GETCURSEL), 2);
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_TRUE(MessageBoxesOf(process_id_).empty());

    // Alt+Space opens the window menu (the "& " in the title is no access
    // key), and Escape closes it.
    Press({VK_MENU, VK_SPACE});
    EXPECT_TRUE(WaitUntil([&] { return VisibleMenuOf(process_id_) != nullptr; }, 5000));
    EXPECT_EQ(FocusAfterKeys(IDC_LANGUAGE), IDC_LANGUAGE);
    Press({VK_ESCAPE});
    EXPECT_TRUE(WaitUntil([&] { return VisibleMenuOf(process_id_) == nullptr; }, 5000));
    EXPECT_TRUE(IsWindow(window_));

    // Enter in a field presses "Install & Build": with an empty game field it
    // warns. Enter closes the box, and the focus is back in the field.
    Press({VK_MENU, 'B'});
    ASSERT_EQ(FocusAfterKeys(IDC_GAME_SOURCE), IDC_GAME_SOURCE);
    Press({VK_BACK});  // the access key selected the whole text
    EXPECT_TRUE(WaitUntil([&] { return Text(IDC_GAME_SOURCE).empty(); }, 5000));
    Press({VK_RETURN});
    HWND box = WaitForMessageBox(process_id_, kCaption, 10000);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(MessageBoxText(box),
              L"Please select your Brackenmoore Xbox 360 ISO or game folder first.");
    ASSERT_TRUE(BringToForeground(box));
    Press({VK_RETURN});
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(box); }, 5000));
    EXPECT_EQ(FocusAfterKeys(IDC_GAME_SOURCE), IDC_GAME_SOURCE);
    Screenshot();

    // Escape closes the idle window like its close button.
    Press({VK_ESCAPE});
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(window_); }, 10000));
  });
}

// A whole run from the keyboard alone: fields typed, a language picked, the
// check box cleared with Space, Enter in the game field to build. During the
// run the focus waits in the log box and Escape asks to wait like the close
// button; after it the focus is back in the game field, and "Launch Game" is
// reached with Shift+Tab.
TEST_F(SetupWindowTest, AKeyboardOnlyRunInstallsAndLaunchesTheGame) {
  const fs::path install = temp_.path() / L"Games" / L"Brackenmoore Recomp";
  PlaceBuildTools();
  SetCompiler(LinkPrintsAndWaits("", /*pause_ms=*/6000));
  env_.Set(L"CORVANE_SDK", MakeSdk(temp_.path() / L"sdk").native());
  const fs::path iso = WriteGameImage();

  RunWindow([&] {
    ASSERT_TRUE(BringToForeground(window_));
    ASSERT_EQ(FocusAfterKeys(IDC_GAME_SOURCE), IDC_GAME_SOURCE);
    Type(Wide(iso));
    for (int i = 0; i < 5; ++i) Press({VK_TAB});
    ASSERT_EQ(FocusAfterKeys(IDC_INSTALL_DIR), IDC_INSTALL_DIR);
    Type(Wide(install));  // over the selected start value
    Press({VK_MENU, 'L'});
    ASSERT_EQ(FocusAfterKeys(IDC_LANGUAGE), IDC_LANGUAGE);
    Press({VK_DOWN});  // French
    ASSERT_TRUE(WaitUntil([&] { return SendTo(Item(IDC_LANGUAGE), CB_GETCURSEL) == 1; }, 5000));
    for (int i = 0; i < 2; ++i) Press({VK_TAB});
    ASSERT_EQ(FocusAfterKeys(IDC_SHORTCUT), IDC_SHORTCUT);
    Press({VK_SPACE});
    ASSERT_TRUE(WaitUntil([&] { return !Ticked(IDC_SHORTCUT); }, 5000));
    EXPECT_EQ(Text(IDC_GAME_SOURCE), Wide(iso));
    EXPECT_EQ(Text(IDC_INSTALL_DIR), Wide(install));

    // Enter in the game field starts the run.
    Press({VK_MENU, 'B'});
    ASSERT_EQ(FocusAfterKeys(IDC_GAME_SOURCE), IDC_GAME_SOURCE);
    Press({VK_RETURN});
    ASSERT_TRUE(WaitUntil([&] { return !CompilerCalls(kLinkOutput).empty(); }, 120000))
        << assets::PathToUtf8(Text(IDC_LOG));
    EXPECT_TRUE(InputsAre(false));
    EXPECT_EQ(FocusAfterKeys(IDC_LOG), IDC_LOG);
    Press({VK_ESCAPE});
    HWND wait_box = WaitForMessageBox(process_id_, kCaption, 10000);
    ASSERT_NE(wait_box, nullptr);
    EXPECT_EQ(MessageBoxText(wait_box), L"Please wait until the current build finishes.");
    ASSERT_TRUE(BringToForeground(wait_box));
    Press({VK_RETURN});
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(wait_box); }, 5000));
    EXPECT_TRUE(IsWindow(window_));

    HWND box = WaitForMessageBox(process_id_, kCompleteCaption, 120000);
    ASSERT_NE(box, nullptr) << assets::PathToUtf8(Text(IDC_LOG));
    EXPECT_EQ(MessageBoxText(box).rfind(L"Installation complete!", 0), 0u);
    ASSERT_TRUE(BringToForeground(box));
    Press({VK_RETURN});
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(box); }, 5000));
    EXPECT_EQ(FocusAfterKeys(IDC_GAME_SOURCE), IDC_GAME_SOURCE);
    EXPECT_EQ(Text(IDC_GAME_SOURCE), Wide(iso));

    // The log box scrolls with the keys and takes no typing.
    Press({VK_SHIFT, VK_TAB});
    ASSERT_EQ(FocusAfterKeys(IDC_LOG), IDC_LOG);
    const std::wstring log = Text(IDC_LOG);
    Press({VK_CONTROL, VK_HOME});
    EXPECT_TRUE(
        WaitUntil([&] { return SendTo(Item(IDC_LOG), EM_GETFIRSTVISIBLELINE) == 0; }, 5000));
    Press({VK_NEXT});
    EXPECT_TRUE(WaitUntil([&] { return SendTo(Item(IDC_LOG), EM_GETFIRSTVISIBLELINE) > 0; }, 5000));
    Type(L"x");
    Press({VK_BACK});
    Sleep(300);
    EXPECT_EQ(Text(IDC_LOG), log);

    Press({VK_SHIFT, VK_TAB});
    ASSERT_EQ(FocusAfterKeys(IDC_LAUNCH_GAME), IDC_LAUNCH_GAME);
    EXPECT_TRUE(WaitUntil([&] { return IsDefaultButton(IDC_LAUNCH_GAME); }, 5000));
    Screenshot();
    Press({VK_RETURN});
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(install / L"launch_record.txt"); }));
  });
  const std::optional<config::UserConfig> config = config::LoadUserConfig(install / L"config.toml");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->language, config::GameLanguage::kFrench);
}

// Windows at 150 % (Wine's LogPixels 144): the window creates its controls,
// fonts and client area at 144 DPI, each control one and a half times its
// rectangle at 96 DPI.
TEST_F(SetupWindowTest, At144DpiEveryControlIsOneAndAHalfTimesAsLarge) {
  std::vector<RECT> at96;
  std::vector<RECT> at144;
  for (const DWORD dpi : {96u, 144u}) {
    SCOPED_TRACE("LogPixels " + std::to_string(dpi));
    ScopedLogPixels log_pixels(dpi);
    std::vector<RECT>& rects = dpi == 96 ? at96 : at144;
    RunWindow([&] {
      // This thread sees the window's own pixels, not ones scaled for a
      // program that knows no DPI.
      ScopedPerMonitorDpiThread per_monitor;
      RECT client{};
      GetClientRect(window_, &client);
      EXPECT_EQ(client.right, MulDiv(kSetupClientWidth, static_cast<int>(dpi), 96));
      EXPECT_EQ(client.bottom, MulDiv(kSetupClientHeight, static_cast<int>(dpi), 96));
      // The frame and title bar around it are those of the DPI too.
      RECT frame = client;
      ASSERT_TRUE(AdjustWindowRectExForDpi(
          &frame, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)), FALSE,
          static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE)), dpi));
      RECT outer{};
      GetWindowRect(window_, &outer);
      EXPECT_EQ(outer.right - outer.left, frame.right - frame.left);
      EXPECT_EQ(outer.bottom - outer.top, frame.bottom - frame.top);
      for (HWND child = GetWindow(window_, GW_CHILD); child != nullptr;
           child = GetWindow(child, GW_HWNDNEXT)) {
        RECT rect = ControlRect(child);
        wchar_t class_name[32] = {};
        GetClassNameW(child, class_name, 32);
        if (_wcsicmp(class_name, L"ComboBox") == 0) {
          // Wine's CB_GETDROPPEDCONTROLRECT counts the opened list without
          // the closed field above it.
          RECT dropped{};
          SendTo(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
          rect.bottom += dropped.bottom - dropped.top;
        }
        rects.push_back(rect);
      }
      Screenshot(dpi == 96 ? "-96dpi" : "-144dpi");
    });
  }
  ASSERT_EQ(at96.size(), 24u);
  ASSERT_EQ(at144.size(), at96.size());
  const auto OneAndAHalf = [](LONG got, LONG at96) { return std::abs(got * 2 - at96 * 3) <= 2; };
  for (size_t i = 0; i < at96.size(); ++i) {
    SCOPED_TRACE("control " + std::to_string(i));
    // A closed list is as high as its font needs; its bottom here is where
    // the opened list ends.
    EXPECT_TRUE(OneAndAHalf(at144[i].left, at96[i].left)) << at144[i].left << " " << at96[i].left;
    EXPECT_TRUE(OneAndAHalf(at144[i].top, at96[i].top)) << at144[i].top << " " << at96[i].top;
    EXPECT_TRUE(OneAndAHalf(at144[i].right, at96[i].right))
        << at144[i].right << " " << at96[i].right;
    EXPECT_TRUE(OneAndAHalf(at144[i].bottom, at96[i].bottom))
        << at144[i].bottom << " " << at96[i].bottom;
  }
}

TEST_F(SetupWindowTest, StartValuesFollowTheSdkVariableTheCacheAndTheSourceTree) {
  PlaceBuildTools();
  const fs::path not_an_sdk = temp_.path() / L"my sdk";
  fs::create_directories(not_an_sdk);
  const fs::path cached = MakeSdk(AppData() / L"corvane-sdk" / L"corvane-sdk-0.12.0");
  const fs::path cache_finished = AppData() / L"corvane-sdk" / kUnpackFinishedMarker;
  const struct {
    const char* name;
    const wchar_t* variable;  // nullptr: unset
    bool source_tree;         // a game source tree around the program
    bool download_finished;   // the cached SDK's download finished
    fs::path sdk_field;
    std::wstring first_line;
  } cases[] = {
      // A download that was stopped while unpacking is no SDK: it is fetched again.
      {"variable unset, the cached download unfinished", nullptr, false, false, fs::path(),
       kStandaloneLine},
      // The variable is taken as it is, SDK or not, and wins over the cache.
      {"variable names a folder without an SDK", not_an_sdk.c_str(), false, true, not_an_sdk,
       kStandaloneLine},
      {"variable unset, SDK one level down in the cache", nullptr, false, true, cached,
       kStandaloneLine},
      {"program inside a source tree", nullptr, true, true, cached,
       L"Project sources: " + Wide(program_dir_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stopped download: Setup marked it started, never finished.
    const fs::path cache_started = AppData() / L"corvane-sdk" / kUnpackStartedMarker;
    if (c.download_finished) {
      PutFile(cache_finished);
      fs::remove(cache_started);
    } else {
      fs::remove(cache_finished);
      PutFile(cache_started);
    }
    if (c.variable) {
      env_.Set(L"CORVANE_SDK", c.variable);
    } else {
      env_.Unset(L"CORVANE_SDK");
    }
    if (c.source_tree) {
      PutFile(program_dir_ / L"brackenmoore_manifest.toml");
      PutFile(program_dir_ / L"CMakeLists.txt");
    }
    RunWindow([&] {
      EXPECT_EQ(Text(IDC_SDK_DIR), Wide(c.sdk_field));
      // A download announced only without an SDK; the tools are all there.
      std::vector<std::wstring> lines = {c.first_line, kToolchainLine};
      if (c.sdk_field.empty()) lines.insert(lines.begin() + 1, kSdkDownloadLine);
      EXPECT_EQ(LogLines(), lines);
      Screenshot(c.variable            ? "-variable"
                 : c.source_tree       ? "-source-tree"
                 : c.download_finished ? "-cache"
                                       : "-unfinished-cache");
    });
  }
}

TEST_F(SetupWindowTest, InstallWithAnEmptyGameFieldOnlyWarns) {
  RunWindow([&] {
    const std::wstring log_before = Text(IDC_LOG);
    Click(Item(IDC_INSTALL_BUILD));
    HWND box = WaitForMessageBox(process_id_, kCaption);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(MessageBoxText(box),
              L"Please select your Brackenmoore Xbox 360 ISO or game folder first.");
    Screenshot();
    ASSERT_TRUE(DismissMessageBox(box));

    // Nothing started and nothing was cleared.
    EXPECT_TRUE(InputsAre(true));
    EXPECT_EQ(Text(IDC_LOG), log_before);
    EXPECT_EQ(Text(IDC_STATUS), kReadyStatus);
    EXPECT_EQ(Progress(), 0);
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_LAUNCH_GAME)));
  });
}

// A pattern for a line that is `text` exactly.
std::wstring Exactly(std::wstring_view text) {
  static const std::wregex kSpecial(LR"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::wstring(text), kSpecial, L"\\$&");
}

// A pattern for the line Ninja prints when the step `description` ends. Steps
// that run side by side are numbered in the order they end.
std::wstring NinjaStep(std::wstring_view description) {
  return L"\\[[0-9]+/[0-9]+\\] " + Exactly(description);
}

// The patterns of `wanted` that lines of the log match, each with a line of
// its own, in the order they appear.
std::vector<std::wstring> LinesInOrder(const std::vector<std::wstring>& log,
                                       const std::vector<std::wstring>& wanted) {
  std::vector<std::wstring> found;
  for (const std::wstring& line : log) {
    if (found.size() < wanted.size() && std::regex_match(line, std::wregex(wanted[found.size()]))) {
      found.push_back(wanted[found.size()]);
    }
  }
  return found;
}

// Where the bar stands after the last build step in the log: the build's share
// runs from 24 to 90, step by step.
LRESULT LastStepPosition(const std::vector<std::wstring>& log) {
  static const std::wregex kStep(LR"(\[([0-9]+)/([0-9]+)\] (Building|Linking) .*)");
  std::wsmatch step;
  for (auto line = log.rbegin(); line != log.rend(); ++line) {
    if (std::regex_match(*line, step, kStep)) {
      return std::stoi(step[1].str()) * 66 / std::stoi(step[2].str()) + 24;
    }
  }
  return -1;
}

TEST_F(SetupWindowTest, WholeBuildCompletesAndLaunchGameStartsTheGameInTheInstallFolder) {
  const fs::path install = temp_.path() / L"Games" / L"Brackenmoore Recomp";
  PlaceBuildTools();
  const fs::path sdk = MakeSdk(temp_.path() / L"Corvane SDK");
  env_.Set(L"CORVANE_SDK", sdk.native());
  const fs::path iso = WriteGameImage();

  RunWindow([&] {
    FillForm(iso, install);
    const RunWatch watch = BuildUntilBox(kCompleteCaption);
    HWND box = watch.box;
    ASSERT_NE(box, nullptr);
    // The bar only moved forward, through steps of the run, to the end.
    EXPECT_TRUE(std::is_sorted(watch.progress.begin(), watch.progress.end()));
    EXPECT_GE(watch.progress.size(), 3u);
    EXPECT_EQ(watch.progress.back(), 100);
    EXPECT_EQ(MessageBoxText(box),
              L"Installation complete!\n\nInstalled to: " + Wide(install) +
                  L"\n\nTip: Press [F2] in-game at any time to open the Settings menu (60 FPS, "
                  L"720p-5K resolution multiplier, and language).");
    // The window is back to idle before the box shows.
    EXPECT_TRUE(InputsAre(true));
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_LAUNCH_GAME)));
    EXPECT_EQ(Progress(), 100);
    EXPECT_EQ(Text(IDC_STATUS), kDoneStatus);
    Screenshot("-box");
    ASSERT_TRUE(DismissMessageBox(box));

    const std::vector<std::wstring> log = LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), kFirstRunLine);  // the start-up lines were cleared
    const std::vector<std::wstring> milestones = {
        Exactly(kFirstRunLine),
        // The game is checked before any tool work.
        Exactly(L"Game files validated: " + Wide(iso)),
        Exactly(L"Standalone mode: unpacking Clean-Room sources to " + Wide(Workspace(install))),
        Exactly(L"Toolchain OK: VS Build Tools, Clang++, CMake, and Ninja detected."),
        Exactly(L"Using local Corvane SDK: " + Wide(sdk)),
        Exactly(L"[SETUP] Configuring CMake preset win-amd64..."),
        NinjaStep(L"Building CXX object CMakeFiles/brackenmoore.dir/Release/src/main.cpp.obj"),
        NinjaStep(L"Linking CXX executable Release\\brackenmoore.exe"),
        Exactly(L"Installed executable & runtime DLLs to: " + Wide(install)),
        Exactly(L"Configuration saved: " + Wide(install / L"config.toml")),
    };
    EXPECT_EQ(LinesInOrder(log, milestones), milestones) << assets::PathToUtf8(Text(IDC_LOG));
    // Every compile of the build has its step in the log.
    const std::wregex compile_step(NinjaStep(L"Building CXX object ") + L".*");
    EXPECT_EQ(std::count_if(
                  log.begin(), log.end(),
                  [&](const std::wstring& line) { return std::regex_match(line, compile_step); }),
              static_cast<std::ptrdiff_t>(CompilerCalls(" -c ").size()));
    // The SDK's runtime DLL, which the build put beside the game, was installed with it.
    EXPECT_EQ(ReadText(install / L"corvane_runtime.dll"), kRuntimeDll);
    for (const std::wstring& line : log) {
      EXPECT_EQ(line.find(L"Desktop shortcut"), std::wstring::npos) << "box was cleared";
    }
    Screenshot();

    Click(Item(IDC_LAUNCH_GAME));
    // The stand-in game records its command line and working folder, one a
    // line, beside itself.
    std::vector<std::string> record;
    ASSERT_TRUE(WaitUntil([&] {
      std::ifstream in(install / L"launch_record.txt", std::ios::binary);
      record.clear();
      for (std::string line; std::getline(in, line);) record.push_back(line);
      return record.size() == 2;
    }));
    // The installed game, started without arguments, in its own folder.
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(assets::Utf8ToWide(record[0]).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 1) << record[0];
    EXPECT_EQ(_wcsicmp(argv[0], (install / L"brackenmoore.exe").c_str()), 0) << record[0];
    LocalFree(argv);
    EXPECT_EQ(assets::Utf8ToWide(record[1]), Wide(install));
  });
}

// The SDK download as the real script reports it (replayed by a PowerShell
// stand-in: a record about once a second and a curl meter redrawn with CR):
// the status line shows the bytes as they come, the bar moves within the
// step and never back, and neither the log box nor setup.log gets a CR or
// the meter's wall.
TEST_F(SetupWindowTest, ASdkDownloadShowsItsBytesOnTheStatusLine) {
  const fs::path install = temp_.path() / L"Games" / L"Brackenmoore Recomp";
  PlaceBuildTools();
  const fs::path released = MakeSdk(temp_.path() / L"released sdk");
  constexpr std::uint64_t kTotal = 40 * 1024 * 1024;
  ToolScenario download;
  download.When("brackenmoore_fetch_corvane.ps1")
      .Out("[SDK] Downloading corvane-sdk-0.12.0-win-x64.zip (40 MB)...\r\n")
      .Out("  0 40.0M    0  831k\r 85 40.0M   85 34.0M\r100 40.0M  100 40.0M\r\n");
  for (std::uint64_t part = 1; part <= 5; ++part) {
    download.Out("[DOWNLOAD] " + std::to_string(kTotal * part / 5) + " " + std::to_string(kTotal) +
                 "\r\n");
    if (part < 5) download.Wait(1000);
  }
  download.Out("[DOWNLOAD-DONE] " + std::to_string(kTotal) + " 4000\r\n");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(released)) {
    if (entry.is_regular_file()) {
      download.Copy(entry.path(), AppData() / L"corvane-sdk" / L"corvane-sdk-0.12.0" /
                                      fs::relative(entry.path(), released));
    }
  }
  ASSERT_TRUE(InstallToolDouble(path_dir_ / L"powershell.exe", download));
  const fs::path iso = WriteGameImage();

  RunWindow([&] {
    FillForm(iso, install);
    const RunWatch watch = BuildUntilBox(kCompleteCaption);
    ASSERT_NE(watch.box, nullptr);
    EXPECT_TRUE(std::is_sorted(watch.progress.begin(), watch.progress.end()));
    EXPECT_TRUE(std::any_of(watch.progress.begin(), watch.progress.end(),
                            [](LRESULT position) { return position > 8 && position < 14; }));
    std::vector<std::wstring> byte_statuses;
    for (const std::wstring& status : watch.statuses) {
      if (status.rfind(L"Downloading Corvane SDK v0.12.0... ", 0) == 0) {
        byte_statuses.push_back(status);
      }
    }
    // Five records a second apart (the last one shows only for a moment);
    // a look at the window may miss one.
    EXPECT_GE(byte_statuses.size(), 3u);
    EXPECT_NE(std::find(byte_statuses.begin(), byte_statuses.end(),
                        L"Downloading Corvane SDK v0.12.0... 16.0 of 40.0 MiB"),
              byte_statuses.end());
    ASSERT_TRUE(DismissMessageBox(watch.box));

    const std::wstring log = Text(IDC_LOG);
    EXPECT_NE(log.find(L"\r\n100 40.0M  100 40.0M\r\n"), std::wstring::npos);
    EXPECT_EQ(log.find(L"831k"), std::wstring::npos);
    EXPECT_NE(log.find(L"\r\n[SDK] Downloaded 60 % (24.0 of 40.0 MiB)\r\n"), std::wstring::npos);
    // Every CR in the box ends a line.
    for (size_t at = log.find(L'\r'); at != std::wstring::npos; at = log.find(L'\r', at + 1)) {
      ASSERT_EQ(log.substr(at, 2), L"\r\n");
    }
    const std::string setup_log = ReadText(install / L"setup.log");
    EXPECT_EQ(setup_log.find("831k"), std::string::npos);
    EXPECT_NE(setup_log.find("\r\n[SDK] Download complete: 40.0 MiB in 4.0 s.\r\n"),
              std::string::npos);
    Screenshot();
  });
}

// With a virus scanner holding every file just written (the install folder
// with the workspace in it, TEMP, the tools, the SDK), a first build and a
// rebuild over the installed game both complete and leave nothing half-done.
TEST_F(SetupWindowTest, AScannerHoldingFreshFilesBreaksNothing) {
  const fs::path install = temp_.path() / L"Games" / L"Brackenmoore Recomp";
  PlaceBuildTools();
  const fs::path sdk = MakeSdk(temp_.path() / L"Corvane SDK");
  env_.Set(L"CORVANE_SDK", sdk.native());
  const fs::path iso = WriteGameImage();
  // Ninja's own files (.ninja_log, .ninja_deps and their .recompact copies)
  // are left alone: Ninja 1.12 stops when it cannot reopen or replace them at
  // once ("Error writing to build log", "failed recompaction").
  ScannerDouble scanner({temp_.path()}, 300, {L".ninja_"});
  ASSERT_TRUE(scanner.running());

  RunWindow([&] {
    FillForm(iso, install);
    for (const char* pass : {"first build", "rebuild over the installed game"}) {
      SCOPED_TRACE(pass);
      const RunWatch watch = BuildUntilBox(kCompleteCaption);
      ASSERT_NE(watch.box, nullptr);
      EXPECT_EQ(MessageBoxText(watch.box).rfind(L"Installation complete!", 0), 0u);
      ASSERT_TRUE(DismissMessageBox(watch.box));
      EXPECT_EQ(ReadText(install / L"brackenmoore.exe"), ReadText(FakeGame()));
      EXPECT_EQ(ReadText(install / L"corvane_runtime.dll"), kRuntimeDll);
      const std::optional<config::UserConfig> config =
          config::LoadUserConfig(install / L"config.toml");
      ASSERT_TRUE(config.has_value());
      EXPECT_EQ(config->source_path, iso);
      EXPECT_EQ(config->data_dir, install / L"game_data");
      std::vector<std::string> leftovers;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(install, ec), end; !ec && it != end;
           it.increment(ec)) {
        const std::wstring name = it->path().filename().native();
        const bool temporary = name.find(L".partial") != std::wstring::npos ||
                               name.find(L".tmp") != std::wstring::npos;
        // The workspace's build folder stays for the next build, with CMake's own files.
        const bool build_folder = it->path().native().rfind(
                                      (Workspace(install) / L"out").native(), 0) == 0;
        if (temporary && !build_folder) leftovers.push_back(assets::PathToUtf8(it->path()));
      }
      EXPECT_EQ(leftovers, std::vector<std::string>{});
      EXPECT_TRUE(fs::is_empty(tmp_, ec)) << "TEMP keeps nothing";
    }
    Screenshot();
  });
  EXPECT_TRUE(scanner.WaitUntilHeld(install / L"brackenmoore.exe", 0));
  EXPECT_TRUE(scanner.WaitUntilHeld(install / L"config.toml", 0));
}

// Folders typed relative to the program's working folder become full paths
// before anything uses them: the tools unpack and build where the log says,
// and config.toml names the chosen files.
TEST_F(SetupWindowTest, RelativeFoldersAreInstalledWhereTheyPoint) {
  const fs::path install = program_dir_ / L"My Games" / L"Brackenmoore";
  PlaceBuildTools();
  const fs::path sdk = MakeSdk(temp_.path() / L"Corvane SDK");
  env_.Set(L"CORVANE_SDK", sdk.native());
  const fs::path iso = WriteGameImage();
  const fs::path iso_copy = program_dir_ / L"game.iso";
  ASSERT_TRUE(fs::copy_file(iso, iso_copy));

  RunWindow([&] {
    FillForm(L"game.iso", L"My Games\\Brackenmoore");
    HWND box = BuildUntilBox(kCompleteCaption).box;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(MessageBoxText(box).rfind(L"Installation complete!\n\nInstalled to: " + Wide(install) +
                                            L"\n\n",
                                        0),
              0u)
        << assets::PathToUtf8(MessageBoxText(box));
    ASSERT_TRUE(DismissMessageBox(box));
  });
  EXPECT_TRUE(fs::is_regular_file(install / L"brackenmoore.exe"));
  const std::optional<config::UserConfig> config =
      config::LoadUserConfig(install / L"config.toml");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->source_path.native(), iso_copy.generic_wstring());
  EXPECT_EQ(config->data_dir.native(), (install / L"game_data").generic_wstring());
}

// A build that prints 30,000 lines as fast as it can (the linker's warnings,
// which Ninja passes on in one piece): the window keeps up, shows every line
// in order and reaches the end right after the build does.
TEST_F(SetupWindowTest, AFloodOfBuildLinesIsShownWholeAndInTime) {
  const fs::path install = temp_.path() / L"install";
  PlaceBuildTools();
  constexpr int kLines = 30000;
  std::string output;
  std::vector<std::wstring> expected;
  for (int i = 1; i <= kLines; ++i) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
    // "literal" + std::to_string(...).
    std::string line = "lld-link: warning: duplicate symbol: hook_";
    line += std::to_string(i);
    line += " (";
    line += std::to_string(i);
    line += '/';
    line += std::to_string(kLines);
    line += ')';
    output += line + "\r\n";
    expected.push_back(assets::Utf8ToWide(line));
  }
  // Written once the last line is out: its time is when the build ended.
  const fs::path build_ended = temp_.path() / L"build ended";
  ToolScenario compiler;
  compiler.When("-dumpmachine").Out(kMsvcTriple);
  compiler.When(kLinkOutput).Out(output).Write(build_ended, "").CopyOutput(FakeGame());
  compiler.Otherwise().WriteOutput("stand-in object");
  SetCompiler(compiler);
  env_.Set(L"CORVANE_SDK", MakeSdk(temp_.path() / L"Corvane SDK").native());
  const fs::path iso = WriteGameImage();

  RunWindow([&] {
    FillForm(iso, install);
    const ULONGLONG start = GetTickCount64();
    HWND box = BuildUntilBox(kCompleteCaption).box;
    const ULONGLONG box_shown = GetTickCount64();
    FILETIME box_time{};
    GetSystemTimeAsFileTime(&box_time);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(DismissMessageBox(box));
    std::vector<std::wstring> flood;
    for (const std::wstring& line : LogLines()) {
      if (line.find(L"warning: duplicate symbol: hook_") != std::wstring::npos)
        flood.push_back(line);
    }
    EXPECT_EQ(flood.size(), expected.size());
    EXPECT_TRUE(flood == expected) << "lines lost or out of order";
    EXPECT_EQ(Progress(), 100);
    // In time: the window has not fallen behind the build, so the job ends
    // (install, game data, config.toml: well under a second here) soon after.
    WIN32_FILE_ATTRIBUTE_DATA ended{};
    ASSERT_TRUE(GetFileAttributesExW(build_ended.c_str(), GetFileExInfoStandard, &ended));
    ULARGE_INTEGER ended_at{{ended.ftLastWriteTime.dwLowDateTime,
                             ended.ftLastWriteTime.dwHighDateTime}};
    ULARGE_INTEGER now{{box_time.dwLowDateTime, box_time.dwHighDateTime}};
    const double behind = (static_cast<double>(now.QuadPart) - ended_at.QuadPart) / 1e7;
    std::printf("[ timing ] %d build lines: box after %.1f s from the click, %.1f s after the "
                "build ended\n",
                kLines, (box_shown - start) / 1000.0, behind);
    EXPECT_LT(behind, 15.0) << "the window fell behind the build's output";
  });
}

TEST_F(SetupWindowTest, AFailedRunShowsTheErrorAndLeavesLaunchGameDisabled) {
  const fs::path install = temp_.path() / L"install";
  PlaceBuildTools();
  env_.Set(L"CORVANE_SDK", MakeSdk(temp_.path() / L"sdk").native());
  const fs::path iso = WriteGameImage();

  RunWindow([&] {
    FillForm(iso, install);
    HWND box = BuildUntilBox(kCompleteCaption).box;
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(DismissMessageBox(box));
    ASSERT_TRUE(IsWindowEnabled(Item(IDC_LAUNCH_GAME)));

    SetCompiler(BuildFails());
    box = BuildUntilBox(kErrorCaption).box;
    ASSERT_NE(box, nullptr);
    // The box points at the log box and at the setup log by path.
    EXPECT_EQ(MessageBoxText(box), L"Build failed with exit code 1. See the log in this window and " +
                                       (install / L"setup.log").native() + L" for details.");
    EXPECT_EQ(Text(IDC_STATUS), kFailedStatus);
    EXPECT_TRUE(InputsAre(true));
    // The earlier success does not count for this run.
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_LAUNCH_GAME)));
    Screenshot("-box");
    ASSERT_TRUE(DismissMessageBox(box));

    const std::vector<std::wstring> log = LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), kFirstRunLine);  // the first run's lines were cleared
    EXPECT_EQ(std::count(log.begin(), log.end(), kFirstRunLine), 1);
    // CMake's cache from the first run names the same compiler, so it stays.
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         L"[SETUP] Clearing stale CMake build cache (compiler changed)..."),
              0);
    const std::wstring object =
        L"CMakeFiles/brackenmoore.dir/Release/src/hooks/timing_hooks.cpp.obj";
    const std::vector<std::wstring> milestones = {
        NinjaStep(L"Building CXX object " + object),
        Exactly(L"FAILED: " + object + L" "),  // Ninja ends its list of outputs with a space
        Exactly(L"timing_hooks.cpp(12,3): error: use of undeclared identifier 'kMissing'"),
        Exactly(L"ninja: build stopped: subcommand failed."),
    };
    EXPECT_EQ(LinesInOrder(log, milestones), milestones) << assets::PathToUtf8(Text(IDC_LOG));
    // The bar keeps where the build stopped: at the last step Ninja printed,
    // short of the link.
    EXPECT_EQ(Progress(), LastStepPosition(log));
    EXPECT_LT(Progress(), 90);
    Screenshot();
  });
}

// The window and a launcher's --prepare of the same user take turns: while
// one builds, the other is refused at once and is left as it was, and the
// running build ends as if alone.
TEST_F(SetupWindowTest, TheWindowAndALauncherRunAtOnceTakeTurns) {
  const std::wstring busy =
      L"Another BrackenmooreRecomp Setup run is working; wait until it has finished and try again.";
  const fs::path install = temp_.path() / L"install";
  PlaceBuildTools();
  SetCompiler(LinkPrintsAndWaits("", /*pause_ms=*/6000));
  const fs::path sdk = MakeSdk(temp_.path() / L"sdk");
  env_.Set(L"CORVANE_SDK", sdk.native());
  const fs::path iso = WriteGameImage();
  const auto prepare = [&](const fs::path& data) {
    ProgramLaunch launch;
    launch.exe = program_dir_ / L"BrackenmooreRecompSetup.exe";
    launch.args = {L"--prepare", L"--game", iso.native(), L"--data", data.native(),
                   L"--sdk",     sdk.native()};
    launch.timeout_ms = 180000;
    return RunProgram(launch);
  };

  RunWindow([&] {
    FillForm(iso, install);

    // A launcher's run is linking when "Install & Build" is clicked.
    ProgramRun launcher;
    std::thread launcher_thread([&] { launcher = prepare(temp_.path() / L"launcher data"); });
    const bool linking = WaitUntil([&] { return CompilerCalls(kLinkOutput).size() == 1; }, 120000);
    HWND box = nullptr;
    if (linking) {
      Click(Item(IDC_INSTALL_BUILD));
      box = WaitForMessageBox(process_id_, kErrorCaption);
    }
    launcher_thread.join();
    ASSERT_TRUE(linking);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(MessageBoxText(box), busy);
    EXPECT_EQ(Text(IDC_STATUS), kFailedStatus);
    EXPECT_TRUE(InputsAre(true));
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_LAUNCH_GAME)));
    ASSERT_TRUE(DismissMessageBox(box));
    EXPECT_EQ(LogLines().back(), L"ERROR: " + busy);
    EXPECT_FALSE(fs::exists(Workspace(install)));
    EXPECT_EQ(launcher.exit_code, 0) << launcher.std_out << launcher.std_err;
    EXPECT_EQ(ReadText(temp_.path() / L"launcher data" / L"build" / L"brackenmoore.exe"),
              ReadText(FakeGame()));

    // Now the window builds, and the launcher is refused while it links.
    Click(Item(IDC_INSTALL_BUILD));
    ASSERT_TRUE(WaitUntil([&] { return CompilerCalls(kLinkOutput).size() == 2; }, 120000));
    const ProgramRun refused = prepare(temp_.path() / L"other data");
    EXPECT_TRUE(refused.started);
    EXPECT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.std_err, assets::PathToUtf8(busy) + "\n");
    EXPECT_FALSE(fs::exists(temp_.path() / L"other data" / L"build"));
    box = WaitForMessageBox(process_id_, kCompleteCaption);
    ASSERT_NE(box, nullptr) << assets::PathToUtf8(Text(IDC_LOG));
    ASSERT_TRUE(DismissMessageBox(box));
    EXPECT_EQ(ReadText(install / L"brackenmoore.exe"), ReadText(FakeGame()));
    EXPECT_EQ(CompilerCalls(kLinkOutput).size(), 2u);
  });
}

// An install folder whose workspace CMake or Ninja cannot build in is refused
// before any tool runs or anything is unpacked.
TEST_F(SetupWindowTest, AnInstallFolderTheBuildToolsCannotUseIsRefusedAtOnce) {
  PlaceBuildTools();
  env_.Set(L"CORVANE_SDK", MakeSdk(temp_.path() / L"sdk").native());
  const fs::path iso = WriteGameImage();
  const struct {
    const char* name;
    fs::path install;
    std::wstring reason;
  } cases[] = {
      // CMake splits the build folder's path at ";" in its own generated files.
      {"';' in the path", temp_.path() / L"Games;old",
       L"CMake cannot build in a folder whose path contains ';': "},
      {"workspace path over 170 characters", temp_.path() / std::wstring(150, L'g'),
       L"Ninja cannot build in a folder whose path is longer than 170 characters: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunWindow([&] {
      FillForm(iso, c.install);
      // Detection ran the locator and clang before the window showed.
      const std::vector<ToolCall> located = ReadToolCalls(kVsWherePath);
      const std::vector<ToolCall> compiler = ReadToolCalls(VsClangDir(vs_) / L"clang++.exe");
      Click(Item(IDC_INSTALL_BUILD));
      HWND box = WaitForMessageBox(process_id_, kErrorCaption);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(MessageBoxText(box),
                c.reason + Wide(Workspace(c.install)) + L". Choose another install folder.");
      EXPECT_EQ(Text(IDC_STATUS), kFailedStatus);
      ASSERT_TRUE(DismissMessageBox(box));
      EXPECT_EQ(ReadToolCalls(kVsWherePath).size(), located.size());
      EXPECT_EQ(ReadToolCalls(VsClangDir(vs_) / L"clang++.exe").size(), compiler.size());
      EXPECT_TRUE(ReadToolCalls(path_dir_ / L"tar.exe").empty());
      EXPECT_FALSE(fs::exists(Workspace(c.install)));
    });
  }
}

// With no build tools and no SDK anywhere, a file that is not a disc image is
// refused before anything is installed, downloaded or unpacked.
TEST_F(SetupWindowTest, AWrongGameIsRefusedBeforeAnyToolWork) {
  const fs::path install = temp_.path() / L"install";
  const fs::path not_an_image = temp_.path() / L"holiday video.iso";
  std::ofstream(not_an_image, std::ios::binary) << std::string(3 * 1024 * 1024, 'v');
  ASSERT_TRUE(InstallToolDouble(path_dir_ / L"powershell.exe"));
  ASSERT_TRUE(InstallToolDouble(path_dir_ / L"tar.exe", ToolScenario().Unzip()));
  ASSERT_TRUE(InstallToolDouble(path_dir_ / L"winget.exe"));

  RunWindow([&] {
    FillForm(not_an_image, install);
    Click(Item(IDC_INSTALL_BUILD));
    HWND box = WaitForMessageBox(process_id_, kErrorCaption);
    ASSERT_NE(box, nullptr);
    const std::wstring text = MessageBoxText(box);
    EXPECT_EQ(text.rfind(L"The selected game files are invalid:\n  - ", 0), 0u) << text;
    EXPECT_NE(text.find(L"Choose your own Brackenmoore disc image with ISO..."), std::wstring::npos)
        << text;
    ASSERT_TRUE(DismissMessageBox(box));
    for (const wchar_t* tool : {L"powershell.exe", L"tar.exe", L"winget.exe"}) {
      EXPECT_TRUE(ReadToolCalls(path_dir_ / tool).empty()) << assets::PathToUtf8(tool);
    }
    EXPECT_FALSE(fs::exists(Workspace(install)));
    EXPECT_FALSE(fs::exists(AppData() / L"corvane-sdk"));
    EXPECT_FALSE(fs::exists(AppData() / L"tools"));
  });
}

TEST_F(SetupWindowTest, ClosingDuringABuildAsksToWaitAndTheWindowStays) {
  const fs::path install = temp_.path() / L"install";
  PlaceBuildTools();
  SetCompiler(LinkPrintsAndWaits("", /*pause_ms=*/4000));
  env_.Set(L"CORVANE_SDK", MakeSdk(temp_.path() / L"sdk").native());
  const fs::path iso = WriteGameImage();

  RunWindow([&] {
    FillForm(iso, install);
    Click(Item(IDC_INSTALL_BUILD));
    // Linking, which starts once every compile has ended: the status counts
    // the compiles' steps, and the bar stands at the last of them.
    ASSERT_TRUE(WaitUntil([&] { return !CompilerCalls(kLinkOutput).empty(); }, 60000));
    const std::wstring compiling =
        L"Compiling [" + std::to_wstring(CompilerCalls(" -c ").size()) + L"/";
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_STATUS).rfind(compiling, 0) == 0; }))
        << assets::PathToUtf8(Text(IDC_STATUS));
    EXPECT_TRUE(InputsAre(false));
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_LAUNCH_GAME)));
    EXPECT_EQ(Progress(), LastStepPosition(LogLines()));

    PostMessageW(window_, WM_CLOSE, 0, 0);
    HWND wait_box = WaitForMessageBox(process_id_, kCaption);
    ASSERT_NE(wait_box, nullptr);
    EXPECT_EQ(MessageBoxText(wait_box), L"Please wait until the current build finishes.");
    Screenshot("-box");
    // Should the build end while this box is open, the completion box opens
    // on top of it and this one closes only after that one.
    Click(GetDlgItem(wait_box, IDOK));
    HWND done_box = WaitForMessageBox(process_id_, kCompleteCaption);
    ASSERT_NE(done_box, nullptr);
    ASSERT_TRUE(DismissMessageBox(done_box));
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(wait_box); }));
    EXPECT_TRUE(IsWindow(window_));  // closing now is up to RunWindow
  });
}

TEST_F(SetupWindowTest, ListChoicesAndAnEmptyInstallFieldReachConfigToml) {
  // An empty install field means the per-user application folder.
  PlaceBuildTools();
  env_.Set(L"CORVANE_SDK", MakeSdk(temp_.path() / L"sdk").native());
  // Enough files that the extraction lasts for many status updates, and bytes
  // spread over them so the bar moves all along.
  std::vector<fixtures::ImageItem> items = fixtures::GameTreeItems({.packages = 0});
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "BrackenmooreGame/CookedXenon/Package" + std::to_string(i) + ".xxx";
    items.push_back({name, false, {}, 40 * 1024});
  }
  const fs::path iso = WriteGameImage(items);

  RunWindow([&] {
    FillForm(iso, L"");
    EXPECT_EQ(Text(IDC_INSTALL_DIR), L"");
    SendTo(Item(IDC_ISO_MODE), CB_SETCURSEL, 1, 0);    // Extract all files
    SendTo(Item(IDC_LANGUAGE), CB_SETCURSEL, 2, 0);    // German
    SendTo(Item(IDC_RESOLUTION), CB_SETCURSEL, 3, 0);  // 4x
    const RunWatch watch = BuildUntilBox(kCompleteCaption);
    HWND box = watch.box;
    ASSERT_NE(box, nullptr);
    // While the whole tree was extracted, the status line counted files and
    // bytes, and the bar stood between 94 and 99.
    const std::wregex counting(
        L"Extracting full game files: [0-9,]+ of 1,504 files \\([0-9]+\\.[0-9] of 58\\.6 "
        L"MiB\\)\\.\\.\\.");
    EXPECT_TRUE(
        std::any_of(watch.statuses.begin(), watch.statuses.end(),
                    [&](const std::wstring& status) { return std::regex_match(status, counting); }))
        << assets::PathToUtf8(watch.statuses.empty() ? L"" : watch.statuses.back());
    EXPECT_TRUE(std::any_of(watch.progress.begin(), watch.progress.end(),
                            [](LRESULT position) { return position > 94 && position < 99; }));
    EXPECT_EQ(MessageBoxText(box).rfind(
                  L"Installation complete!\n\nInstalled to: " + Wide(AppData()) + L"\n\n", 0),
              0u);
    ASSERT_TRUE(DismissMessageBox(box));
    EXPECT_EQ(Text(IDC_INSTALL_DIR), L"");  // the field keeps its empty text
    Screenshot();
  });

  config::UserConfig expected;
  expected.source_path = iso;
  expected.data_dir = AppData() / L"game_data";
  expected.mount_mode = config::MountMode::kExtract;
  expected.language = config::GameLanguage::kGerman;
  expected.resolution_scale = 4;
  std::string error;
  const std::optional<config::UserConfig> written =
      config::LoadUserConfig(AppData() / L"config.toml", &error);
  ASSERT_TRUE(written.has_value()) << error;
  EXPECT_EQ(*written, expected);
  EXPECT_TRUE(fs::is_regular_file(AppData() / L"brackenmoore.exe"));
  // "Extract all files" brought the whole tree, not only default.xex.
  EXPECT_TRUE(fs::is_regular_file(AppData() / L"game_data" /
                                  L"BrackenmooreGame\\CookedXenon\\Package7.xxx"));
}

}  // namespace
}  // namespace brackenmoore

namespace brackenmoore {
namespace {

// A text value of the install's Apps & Features entry; empty when missing.
std::wstring EntryText(const wchar_t* name) {
  wchar_t value[4096] = {};
  DWORD bytes = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrackenmooreRecomp",
                   name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return {};
  }
  return value;
}

// A number of the entry; nothing when missing.
std::optional<DWORD> EntryNumber(const wchar_t* name) {
  DWORD value = 0;
  DWORD bytes = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrackenmooreRecomp",
                   name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// A visible message box of any process with this caption, whose text starts
// with `start`.
HWND FindBoxAnywhere(const wchar_t* caption, std::wstring_view start) {
  struct Search {
    const wchar_t* caption;
    std::wstring_view start;
    HWND found = nullptr;
  } search{caption, start};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        Search& search = *reinterpret_cast<Search*>(parameter);
        wchar_t class_name[16] = {};
        wchar_t title[128] = {};
        GetClassNameW(window, class_name, 16);
        GetWindowTextW(window, title, 128);
        if (IsWindowVisible(window) && std::wstring_view(class_name) == L"#32770" &&
            std::wstring_view(title) == search.caption &&
            MessageBoxText(window).rfind(search.start, 0) == 0) {
          search.found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForBoxAnywhere(const wchar_t* caption, std::wstring_view start) {
  HWND box = nullptr;
  WaitUntil([&] { return (box = FindBoxAnywhere(caption, start)) != nullptr; }, 30000);
  return box;
}

// After an install the user finds BrackenmooreRecomp in Apps & Features; its
// uninstall command, run as Windows runs it, asks first, then takes away
// everything Setup made (the game, its build files, the log, the shortcut,
// the entry and the copy of Setup it ran from) and leaves the user's game,
// SDK and own file.
TEST_F(SetupWindowTest, AppsAndFeaturesRemovesTheInstallAndKeepsTheUsersFiles) {
  const fs::path install = temp_.path() / L"Games" / L"Brackenmoore Recomp";
  const fs::path own_file = install / L"my notes.txt";
  fs::create_directories(install);
  std::ofstream(own_file, std::ios::binary) << "mine";
  PlaceBuildTools();
  const fs::path sdk = MakeSdk(temp_.path() / L"Corvane SDK");
  env_.Set(L"CORVANE_SDK", sdk.native());
  const fs::path iso = WriteGameImage();
  wchar_t desktop[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(
      SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop)));
  const fs::path shortcut = fs::path(desktop) / L"BrackenmooreRecomp.lnk";

  RunWindow([&] {
    FillForm(iso, install);
    Click(Item(IDC_SHORTCUT));
    ASSERT_TRUE(WaitUntil([&] { return Ticked(IDC_SHORTCUT); }));
    const RunWatch watch = BuildUntilBox(kCompleteCaption);
    ASSERT_NE(watch.box, nullptr);
    ASSERT_TRUE(DismissMessageBox(watch.box));
  });

  const fs::path copy = install / L"BrackenmooreRecompSetup.exe";
  EXPECT_EQ(EntryText(L"DisplayName"), L"BrackenmooreRecomp");
  EXPECT_EQ(EntryText(L"DisplayVersion"), L"0.1.0");
  EXPECT_FALSE(EntryText(L"Publisher").empty());
  EXPECT_EQ(EntryText(L"InstallLocation"), Wide(install));
  EXPECT_EQ(EntryText(L"DisplayIcon"), Wide(install / L"brackenmoore.exe"));
  const std::wstring uninstall = EntryText(L"UninstallString");
  EXPECT_EQ(uninstall, L"\"" + Wide(copy) + L"\" --remove --data \"" + Wide(install) + L"\"");
  const std::optional<DWORD> size = EntryNumber(L"EstimatedSize");
  ASSERT_TRUE(size.has_value());
  EXPECT_GT(*size, 0u);
  EXPECT_EQ(EntryNumber(L"NoModify"), std::optional<DWORD>(1));
  EXPECT_EQ(EntryNumber(L"NoRepair"), std::optional<DWORD>(1));
  EXPECT_EQ(ReadText(copy), ReadText(program_dir_ / L"BrackenmooreRecompSetup.exe"));
  EXPECT_TRUE(fs::exists(shortcut));

  // As the shell runs it: the program and its arguments from the command line.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(uninstall.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, 4);
  const std::wstring program = argv[0];
  LocalFree(argv);
  const std::wstring parameters = uninstall.substr(uninstall.find(L" --remove") + 1);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof(execute);
  execute.fMask = SEE_MASK_NOCLOSEPROCESS;
  execute.lpFile = program.c_str();
  execute.lpParameters = parameters.c_str();
  execute.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&execute));
  if (execute.hProcess != nullptr) CloseHandle(execute.hProcess);

  // The question names the folder and that the user's game files stay.
  HWND question = WaitForBoxAnywhere(kCaption, L"Remove BrackenmooreRecomp from ");
  ASSERT_NE(question, nullptr);
  const std::wstring asked = MessageBoxText(question);
  EXPECT_NE(asked.find(Wide(install)), std::wstring::npos) << assets::PathToUtf8(asked);
  EXPECT_NE(asked.find(L"Your game files stay"), std::wstring::npos) << assets::PathToUtf8(asked);
  EXPECT_NE(asked.find(Wide(iso)), std::wstring::npos) << assets::PathToUtf8(asked);
  DWORD remover_id = 0;
  GetWindowThreadProcessId(question, &remover_id);
  HANDLE remover = OpenProcess(SYNCHRONIZE, FALSE, remover_id);
  PostMessageW(question, WM_COMMAND, IDYES, 0);

  HWND done = WaitForBoxAnywhere(kCaption, L"BrackenmooreRecomp has been removed from ");
  ASSERT_NE(done, nullptr) << "no final box";
  const std::wstring said = MessageBoxText(done);
  EXPECT_NE(said.find(L"Kept " + Wide(own_file) + L": Setup did not make it."), std::wstring::npos)
      << assets::PathToUtf8(said);
  EXPECT_TRUE(DismissMessageBox(done));
  if (remover != nullptr) {
    EXPECT_EQ(WaitForSingleObject(remover, 30000), WAIT_OBJECT_0);
    CloseHandle(remover);
  }

  // Only the user's file is left in the folder; the game files and SDK stay.
  std::vector<std::wstring> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(install)) {
    left.push_back(entry.path().filename().native());
  }
  EXPECT_EQ(left, std::vector<std::wstring>{L"my notes.txt"});
  EXPECT_EQ(ReadText(own_file), "mine");
  EXPECT_TRUE(fs::exists(iso));
  EXPECT_TRUE(fs::exists(sdk / L"bin" / L"corvane.exe"));
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_EQ(EntryText(L"DisplayName"), L"");
  // The temporary copy that did the removal is gone once it has ended.
  EXPECT_TRUE(WaitUntil(
      [&] {
        constexpr std::wstring_view kCopy = L"BrackenmooreRecompSetup-remove-";
        for (const fs::directory_entry& entry : fs::directory_iterator(tmp_)) {
          const std::wstring name = entry.path().filename().native();
          if (std::wstring_view(name).substr(0, kCopy.size()) == kCopy) return false;
        }
        return true;
      },
      10000));
}

}  // namespace
}  // namespace brackenmoore
