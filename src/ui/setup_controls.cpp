/*
 * Builds the child controls of the setup window in one pass and appends text to its log box.
 * Tables of control descriptions become child windows, and messages addressed by control id then
 * fill the lists, the check box and the progress bar, so a control must exist before its values
 * are sent. The starting texts come from the environment, the SDK cache and the application data
 * folder. The pass ends by detecting the toolchain and logging what was found. The fonts sit in
 * one object for the whole process, which the window code reaches through an accessor to delete
 * them.
 */
#include "ui/setup_controls.h"

#include <commctrl.h>

#include "game_build/sdk_acquisition.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "toolchain/toolchain_detection.h"
#include "ui/setup_window.h"

namespace brackenmoore {

namespace {

// Must outlive the controls: WM_SETFONT passes only a handle, and a control neither copies nor
// owns the font.
SetupFonts g_fonts;

// A negative height asks for the character height without the internal leading, so 14 becomes -14.
// A positive value would mean the taller cell height and give smaller letters.
HFONT MakeFont(const wchar_t* face, int height, int weight, DWORD pitch) {
  return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, pitch, face);
}

// Positions are relative to the parent's client area. Id 0 marks captions that are not looked up
// again after creation, and `style` is added to the child and visible bits.
struct ControlSpec {
  int id;
  const wchar_t* window_class;
  const wchar_t* text;
  int x, y, width, height;
  DWORD style;
  DWORD ex_style;
};

HWND MakeControl(HWND parent, const ControlSpec& spec, HFONT font) {
  // For a child window the menu argument carries the control id, which GetDlgItem and WM_COMMAND
  // use later.
  HWND control = CreateWindowExW(
      spec.ex_style, spec.window_class, spec.text, WS_CHILD | WS_VISIBLE | spec.style, spec.x,
      spec.y, spec.width, spec.height, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return control;
}

// Uses the `ui` font for each entry, so that font must exist first. The title and the log box have
// other fonts and are created singly.
void MakeControls(HWND parent, std::initializer_list<ControlSpec> specs) {
  for (const ControlSpec& spec : specs) MakeControl(parent, spec, g_fonts.ui);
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

// Without horizontal scrolling an edit control accepts no more text than fits its width, too
// little for long paths.
constexpr DWORD kEdit = ES_AUTOHSCROLL;
// This kind of list takes no typed text, so an index is enough to describe the choice.
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL;

}  // namespace

SetupFonts& SetupWindowFonts() { return g_fonts; }

void CreateSetupControls(HWND window) {
  g_fonts.ui = MakeFont(L"Segoe UI", 14, 400, DEFAULT_PITCH);
  g_fonts.title = MakeFont(L"Segoe UI", 16, 600, DEFAULT_PITCH);
  g_fonts.log = MakeFont(L"Consolas", 12, 400, FIXED_PITCH);

  // The title and the status line show "&" as text: without SS_NOPREFIX a
  // static control would draw it as an underline under the next letter.
  MakeControl(window,
              {0, L"STATIC", L"BrackenmooreRecomp \u2014 Clean-Room Windows Installer & Builder",
               16, 14, 650, 24, SS_NOPREFIX, 0},
              g_fonts.title);
  MakeControls(
      window,
      {
          {0, L"STATIC",
           L"Select your own Xbox 360 Brackenmoore ISO (or extracted folder). Corvane SDK will be "
           L"downloaded automatically if needed, and brackenmoore.exe will be built locally.",
           16, 40, 650, 34, 0, 0},
          {0, L"STATIC", L"1. Brackenmoore ISO / Folder:", 16, 85, 180, 20, 0, 0},
          {IDC_GAME_SOURCE, L"EDIT", L"", 198, 82, 310, 24, kEdit, WS_EX_CLIENTEDGE},
          {IDC_BROWSE_ISO, L"BUTTON", L"ISO...", 514, 82, 68, 24, BS_PUSHBUTTON, 0},
          {IDC_BROWSE_FOLDER, L"BUTTON", L"Folder...", 588, 82, 78, 24, BS_PUSHBUTTON, 0},
      });

  // Named variables because the tables below hold bare pointers into these strings, which must
  // stay valid until the controls are created. `sdk_text` is also read again further down.
  const std::wstring sdk_text = InitialSdkText();
  const std::wstring install_text = AppDataDirectory().native();
  // The height of a drop-down list includes its opened part, which is why the lists are 100 to 140
  // high in a row of 20.
  MakeControls(
      window,
      {
          {0, L"STATIC", L"2. Corvane SDK (auto if empty):", 16, 119, 180, 20, 0, 0},
          {IDC_SDK_DIR, L"EDIT", sdk_text.c_str(), 198, 116, 384, 24, kEdit, WS_EX_CLIENTEDGE},
          {IDC_BROWSE_SDK, L"BUTTON", L"Browse...", 588, 116, 78, 24, BS_PUSHBUTTON, 0},
          {0, L"STATIC", L"3. Install Directory:", 16, 153, 180, 20, 0, 0},
          {IDC_INSTALL_DIR, L"EDIT", install_text.c_str(), 198, 150, 384, 24, kEdit,
           WS_EX_CLIENTEDGE},
          {IDC_BROWSE_INSTALL, L"BUTTON", L"Browse...", 588, 150, 78, 24, BS_PUSHBUTTON, 0},
          {0, L"STATIC", L"ISO Mode:", 16, 191, 72, 20, 0, 0},
          {IDC_ISO_MODE, L"COMBOBOX", L"", 90, 188, 172, 100, kList, 0},
          {0, L"STATIC", L"Language:", 272, 191, 66, 20, 0, 0},
          {IDC_LANGUAGE, L"COMBOBOX", L"", 340, 188, 114, 140, kList, 0},
          {0, L"STATIC", L"Resolution:", 464, 191, 70, 20, 0, 0},
          {IDC_RESOLUTION, L"COMBOBOX", L"", 538, 188, 128, 120, kList, 0},
      });
  FillList(window, IDC_ISO_MODE, {L"Direct ISO (recommended)", L"Extract all files"});
  FillList(window, IDC_LANGUAGE,
           {L"English (En)", L"French (Fr)", L"German (De)", L"Spanish (Es)", L"Italian (It)"});
  // The scale is the index plus one: "3x (4K)" is item 2 and gives 3.
  FillList(window, IDC_RESOLUTION, {L"1x (720p)", L"2x (1440p)", L"3x (4K)", L"4x (5K)"});

  // A button caption needs "&&" to show one ampersand, while the status line has SS_NOPREFIX and
  // takes a single one. The launch button starts disabled until a build succeeds.
  MakeControls(
      window,
      {
          {IDC_SHORTCUT, L"BUTTON", L"Create Desktop shortcut", 16, 226, 210, 22,
           BS_AUTOCHECKBOX, 0},
          {IDC_INSTALL_BUILD, L"BUTTON", L"Install && Build", 390, 222, 150, 30,
           BS_DEFPUSHBUTTON, 0},
          {IDC_LAUNCH_GAME, L"BUTTON", L"Launch Game", 548, 222, 118, 30,
           BS_PUSHBUTTON | WS_DISABLED, 0},
          {IDC_STATUS, L"STATIC",
           L"Ready. Select your Brackenmoore ISO and click 'Install & Build'.", 16, 262, 650, 20,
           SS_NOPREFIX, 0},
          {IDC_PROGRESS, PROGRESS_CLASSW, L"", 16, 284, 650, 20, PBS_SMOOTH, 0},
      });
  SendDlgItemMessageW(window, IDC_SHORTCUT, BM_SETCHECK, BST_CHECKED, 0);
  // Both ends of the range share one parameter, 0 in the low word and 100 in the high word.
  SendDlgItemMessageW(window, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  SendDlgItemMessageW(window, IDC_PROGRESS, PBM_SETPOS, 0, 0);
  // Read-only keeps the user from typing but does not block EM_REPLACESEL, through which the log
  // grows.
  MakeControl(window,
              {IDC_LOG, L"EDIT", L"", 16, 312, 650, 200,
               ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL, WS_EX_CLIENTEDGE},
              g_fonts.log);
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
