#include "ui/setup_controls.h"

#include <commctrl.h>

#include <vector>

#include "game_build/sdk_acquisition.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "toolchain/toolchain_detection.h"
#include "ui/setup_window.h"
#include "ui/window_dpi.h"

namespace brackenmoore {

namespace {

// Must outlive the controls: WM_SETFONT passes only a handle, and a control neither copies nor
// owns the font.
SetupFonts g_fonts;

// Font heights are character heights in pixels at 96 DPI.
HFONT MakeFont(const wchar_t* face, int height, int weight, DWORD pitch, UINT dpi) {
  return CreateFontW(-ScaleToDpi(height, dpi), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     pitch, face);
}

SetupFonts MakeFonts(UINT dpi) {
  return {MakeFont(L"Segoe UI", 14, 400, DEFAULT_PITCH, dpi),
          MakeFont(L"Segoe UI", 16, 600, DEFAULT_PITCH, dpi),
          MakeFont(L"Consolas", 12, 400, FIXED_PITCH, dpi)};
}

void DeleteFonts(SetupFonts& fonts) {
  for (HFONT* font : {&fonts.ui, &fonts.title, &fonts.log}) {
    if (*font != nullptr) DeleteObject(*font);
    *font = nullptr;
  }
}

struct ControlSpec {
  int id;
  const wchar_t* window_class;
  const wchar_t* text;
  int x, y, width, height;  // client pixels at 96 DPI
  DWORD style;
  DWORD ex_style;
};

// Keyboard order is creation order: every control that takes input is a tab
// stop, each path field before its buttons. Every control starts a group of
// its own, except the second button of a pair (arrow keys move between the
// two), so that arrow keys never carry the focus onto a label. The '&' in a
// label marks its access key, which moves the focus to the field after it;
// in a button text it presses the button.
constexpr DWORD kField = WS_GROUP | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kList = WS_GROUP | WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL;
constexpr DWORD kButton = WS_GROUP | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kSecondButton = WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kLabel = WS_GROUP;

// Every control in creation order (which is also the z-order and the tab
// order), with the initial texts of the SDK and install fields.
std::vector<ControlSpec> ControlSpecs(const wchar_t* sdk_text, const wchar_t* install_text) {
  return {
      // The title and the status line show "&" as text: without SS_NOPREFIX a
      // static control would draw it as an underline under the next letter.
      {0, L"STATIC", L"BrackenmooreRecomp \u2014 Clean-Room Windows Installer & Builder", 16, 14,
       650, 24, kLabel | SS_NOPREFIX, 0},
      {0, L"STATIC",
       L"Select your own Xbox 360 Brackenmoore ISO (or extracted folder). Corvane SDK will be "
       L"downloaded automatically if needed, and brackenmoore.exe will be built locally.",
       16, 40, 650, 34, kLabel, 0},
      {0, L"STATIC", L"1. &Brackenmoore ISO / Folder:", 16, 85, 180, 20, kLabel, 0},
      {IDC_GAME_SOURCE, L"EDIT", L"", 198, 82, 310, 24, kField, WS_EX_CLIENTEDGE},
      {IDC_BROWSE_ISO, L"BUTTON", L"I&SO...", 514, 82, 68, 24, kButton, 0},
      {IDC_BROWSE_FOLDER, L"BUTTON", L"&Folder...", 588, 82, 78, 24, kSecondButton, 0},
      {0, L"STATIC", L"2. &Corvane SDK (auto if empty):", 16, 119, 180, 20, kLabel, 0},
      {IDC_SDK_DIR, L"EDIT", sdk_text, 198, 116, 384, 24, kField, WS_EX_CLIENTEDGE},
      {IDC_BROWSE_SDK, L"BUTTON", L"Br&owse...", 588, 116, 78, 24, kButton, 0},
      {0, L"STATIC", L"3. Install &Directory:", 16, 153, 180, 20, kLabel, 0},
      {IDC_INSTALL_DIR, L"EDIT", install_text, 198, 150, 384, 24, kField, WS_EX_CLIENTEDGE},
      {IDC_BROWSE_INSTALL, L"BUTTON", L"Bro&wse...", 588, 150, 78, 24, kButton, 0},
      {0, L"STATIC", L"ISO &Mode:", 16, 191, 72, 20, kLabel, 0},
      {IDC_ISO_MODE, L"COMBOBOX", L"", 90, 188, 172, 100, kList, 0},
      {0, L"STATIC", L"&Language:", 272, 191, 66, 20, kLabel, 0},
      {IDC_LANGUAGE, L"COMBOBOX", L"", 340, 188, 114, 140, kList, 0},
      {0, L"STATIC", L"&Resolution:", 464, 191, 70, 20, kLabel, 0},
      {IDC_RESOLUTION, L"COMBOBOX", L"", 538, 188, 128, 120, kList, 0},
      {IDC_SHORTCUT, L"BUTTON", L"Create Desk&top shortcut", 16, 226, 210, 22,
       WS_GROUP | WS_TABSTOP | BS_AUTOCHECKBOX, 0},
      {IDC_INSTALL_BUILD, L"BUTTON", L"&Install && Build", 390, 222, 150, 30,
       WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
      {IDC_LAUNCH_GAME, L"BUTTON", L"Launch &Game", 548, 222, 118, 30, kSecondButton | WS_DISABLED,
       0},
      {IDC_STATUS, L"STATIC", L"Ready. Select your Brackenmoore ISO and click 'Install & Build'.",
       16, 262, 650, 20, kLabel | SS_NOPREFIX, 0},
      {IDC_PROGRESS, PROGRESS_CLASSW, L"", 16, 284, 650, 20, PBS_SMOOTH, 0},
      // Reachable with Tab so its keys scroll it; read-only all the same.
      {IDC_LOG, L"EDIT", L"", 16, 312, 650, 200,
       WS_GROUP | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL,
       WS_EX_CLIENTEDGE},
  };
}

// The title wears the title font, the log box the log font, every other
// control the ui font.
HFONT FontFor(const SetupFonts& fonts, size_t index, int id) {
  if (index == 0) return fonts.title;
  return id == IDC_LOG ? fonts.log : fonts.ui;
}

// The order of the items is a contract: the window code reads back only the index and maps it to a
// setting. Reordering a list means changing its mapping function too.
void FillList(HWND window, int id, std::initializer_list<const wchar_t*> items) {
  HWND list = GetDlgItem(window, id);
  for (const wchar_t* item : items) {
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
  }
  // Without this the list would start with nothing selected and report CB_ERR.
  SendMessageW(list, CB_SETCURSEL, 0, 0);
}

// CORVANE_SDK as given, else the SDK of a finished download in the per-user cache.
std::wstring InitialSdkText() {
  // The variable's text is not checked here, so a wrong folder shows in the field instead of being
  // passed over silently.
  if (auto variable = ReadEnvironmentVariable(L"CORVANE_SDK")) return *variable;
  if (auto root = FindCachedCorvaneSdkRoot(SdkCacheDirectory())) return root->native();
  return {};
}

}  // namespace

SetupFonts& SetupWindowFonts() { return g_fonts; }

void CreateSetupControls(HWND window) {
  const UINT dpi = WindowDpi(window);
  g_fonts = MakeFonts(dpi);

  const std::wstring sdk_text = InitialSdkText();
  const std::wstring install_text = AppDataDirectory().native();
  const std::vector<ControlSpec> specs = ControlSpecs(sdk_text.c_str(), install_text.c_str());
  for (size_t i = 0; i < specs.size(); ++i) {
    const ControlSpec& spec = specs[i];
    HWND control = CreateWindowExW(
        spec.ex_style, spec.window_class, spec.text, WS_CHILD | WS_VISIBLE | spec.style,
        ScaleToDpi(spec.x, dpi), ScaleToDpi(spec.y, dpi), ScaleToDpi(spec.width, dpi),
        ScaleToDpi(spec.height, dpi), window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(g_fonts, i, spec.id)), TRUE);
  }
  FillList(window, IDC_ISO_MODE, {L"Direct ISO (recommended)", L"Extract all files"});
  FillList(window, IDC_LANGUAGE,
           {L"English (En)", L"French (Fr)", L"German (De)", L"Spanish (Es)", L"Italian (It)"});
  FillList(window, IDC_RESOLUTION, {L"1x (720p)", L"2x (1440p)", L"3x (4K)", L"4x (5K)"});
  SendDlgItemMessageW(window, IDC_SHORTCUT, BM_SETCHECK, BST_CHECKED, 0);
  SendDlgItemMessageW(window, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  SendDlgItemMessageW(window, IDC_PROGRESS, PBM_SETPOS, 0, 0);
  // Edit controls stop taking text at 32 KiB by default, which a build log
  // passes quickly; lift the limit so no line is lost.
  SendDlgItemMessageW(window, IDC_LOG, EM_SETLIMITTEXT, 0, 0);

  // Detection runs the Visual Studio locator and clang before the window shows.
  const ToolchainPaths toolchain = DetectToolchain(ToolsDirectory());
  const std::filesystem::path& source_root = ProjectSourceRoot();
  AppendLog(window, source_root.empty()
                        ? "Mode: Standalone installer (Clean-Room build sources embedded)."
                        : "Project sources: " + PathToUtf8(source_root));
  if (sdk_text.empty()) {
    AppendLog(window, "Corvane SDK: will be downloaded automatically from GitHub Releases (v0.12.0).");
  }
  if (IsToolchainComplete(toolchain)) {
    AppendLog(window, "Build toolchain detected (VS Build Tools, Clang++, CMake, Ninja).");
  } else {
    AppendLog(window, "Missing build tools will be installed automatically during setup:\r\n" +
                          toolchain.missing_report);
  }
}

void LayOutSetupControls(HWND window, UINT dpi) {
  SetupFonts fonts = MakeFonts(dpi);
  const std::vector<ControlSpec> specs = ControlSpecs(L"", L"");
  size_t index = 0;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr && index < specs.size();
       child = GetWindow(child, GW_HWNDNEXT), ++index) {
    const ControlSpec& spec = specs[index];
    // The font first: a list sizes its closed field to its font, and the
    // height given next is then the opened list's.
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(fonts, index, spec.id)), TRUE);
    SetWindowPos(child, nullptr, ScaleToDpi(spec.x, dpi), ScaleToDpi(spec.y, dpi),
                 ScaleToDpi(spec.width, dpi), ScaleToDpi(spec.height, dpi),
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  DeleteFonts(g_fonts);
  g_fonts = fonts;
}

void DeleteSetupFonts() { DeleteFonts(g_fonts); }

// Moves the selection behind the last character and replaces that empty selection, which inserts
// the text without reading or rewriting the rest. `line` may itself hold several lines joined by
// CR LF, as only the final line end is added here.
void AppendLog(HWND window, const std::string& line) {
  const std::wstring text = Utf8ToWide(line + "\r\n");
  HWND log = GetDlgItem(window, IDC_LOG);
  const LRESULT end = SendMessageW(log, WM_GETTEXTLENGTH, 0, 0);
  SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
  // FALSE keeps the insertion out of the control's undo buffer.
  SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace brackenmoore
