/*
 * Shows a settings window with four drop-down lists and writes the picks to the config file.
 * RunSettingsOverlay loads the config into an OverlayState on its stack, hands the window a
 * pointer to it, and pumps messages until WM_DESTROY marks the state closed. The choice tables
 * link list positions to config values: IndexOf finds the position to preselect, and Selected
 * turns the position back into a value. Save writes the file first and only then passes frame rate
 * and aspect ratio to the hooks.
 */
#include "ui/settings_overlay.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "assets/text_encoding.h"
#include "config/user_config.h"
#include "hooks/aspect_hooks.h"
#include "hooks/timing_hooks.h"

namespace brackenmoore::ui {

namespace {

using config::AspectRatioMode;
using config::FpsMode;
using config::GameLanguage;
using config::UserConfig;

constexpr wchar_t kClassName[] = L"BrackenmooreSettingsOverlay";
constexpr wchar_t kTitle[] = L"Brackenmoore Settings";

constexpr int IDC_FPS_MODE = 1001;
constexpr int IDC_ASPECT_RATIO = 1002;
constexpr int IDC_LANGUAGE = 1003;
constexpr int IDC_RESOLUTION = 1004;
// IsDialogMessageW turns Enter and Escape into IDOK and IDCANCEL.
constexpr int IDC_SAVE = IDOK;
constexpr int IDC_CANCEL = IDCANCEL;

template <typename T>
struct Choice {
  T value;
  const wchar_t* label;
};

// The position in the table is also the position in the combo box, which is filled in this order
// and does not sort. Value and label sit in one entry, so entries can be moved or added without
// touching the lookup code.
constexpr Choice<FpsMode> kFpsChoices[] = {
    {FpsMode::kOriginal30, L"30 FPS (original)"},
    {FpsMode::k60Fps, L"60 FPS"},
    {FpsMode::kUnlimited, L"Unlimited (experimental)"},
};

constexpr Choice<AspectRatioMode> kAspectChoices[] = {
    {AspectRatioMode::kAuto, L"Auto (match the window)"},
    {AspectRatioMode::k16x9, L"16:9 (original)"},
    {AspectRatioMode::k16x10, L"16:10"},
    {AspectRatioMode::k21x9, L"21:9 ultrawide"},
    {AspectRatioMode::k32x9, L"32:9 super-ultrawide"},
};

constexpr Choice<GameLanguage> kLanguageChoices[] = {
    {GameLanguage::kEnglish, L"English"},
    {GameLanguage::kGerman, L"Deutsch"},
    {GameLanguage::kFrench, L"Fran\u00e7ais"},
    {GameLanguage::kSpanish, L"Espa\u00f1ol"},
    {GameLanguage::kItalian, L"Italiano"},
};

constexpr Choice<std::int32_t> kResolutionChoices[] = {
    {1, L"720p (1280 x 720)"},
    {2, L"1440p (2560 x 1440)"},
    {3, L"2160p (3840 x 2160)"},
    {4, L"2880p (5120 x 2880)"},
};

// Index of `value` in `choices`, or of `fallback` for a value the list lacks.
template <typename T>
int IndexOf(std::span<const Choice<T>> choices, T value, T fallback) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].value == value) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].value == fallback) return static_cast<int>(i);
  }
  // Reached only when the list lacks the fallback too; the first entry is then preselected.
  return 0;
}

// The window keeps a raw pointer to this, so it must outlive the window. `closed` ends the message
// loop, and `saved` becomes the result of RunSettingsOverlay.
struct OverlayState {
  std::filesystem::path config_path;
  UserConfig config;
  HFONT font = nullptr;
  bool closed = false;
  bool saved = false;
};

template <typename T>
HWND AddChoiceRow(HWND window, HFONT font, int id, int row, const wchar_t* caption,
                  std::span<const Choice<T>> choices, int selected) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // Rows are 36 pixels apart, so row 3 starts at 16 + 3 * 36 = 124. A fifth row would start at 160
  // and run into the note at 150 and the buttons at 176, which have fixed positions.
  const int top = 16 + row * 36;
  HWND label = CreateWindowExW(0, L"STATIC", caption, WS_CHILD | WS_VISIBLE, 16, top + 4, 110, 20,
                               window, nullptr, instance, nullptr);
  // The height of 200 covers the opened list as well; the closed box gets its height from the
  // font. For a child window the menu argument carries the control id, which Selected later uses
  // to find the box.
  HWND combo = CreateWindowExW(0, L"COMBOBOX", L"",
                               WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                               130, top, 220, 200, window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  for (const Choice<T>& choice : choices) {
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(choice.label));
  }
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
  SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  SendMessageW(combo, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return combo;
}

HWND AddButton(HWND window, HFONT font, int id, int left, const wchar_t* caption, DWORD style) {
  HWND button = CreateWindowExW(0, L"BUTTON", caption, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style,
                                left, 176, 100, 28, window,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                GetModuleHandleW(nullptr), nullptr);
  SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return button;
}

void CreateControls(HWND window, OverlayState& state) {
  const UserConfig& config = state.config;
  AddChoiceRow<FpsMode>(window, state.font, IDC_FPS_MODE, 0, L"Frame rate", kFpsChoices,
                        IndexOf<FpsMode>(kFpsChoices, config.fps_mode, FpsMode::kOriginal30));
  AddChoiceRow<AspectRatioMode>(
      window, state.font, IDC_ASPECT_RATIO, 1, L"Aspect ratio", kAspectChoices,
      IndexOf<AspectRatioMode>(kAspectChoices, config.aspect_ratio, AspectRatioMode::k16x9));
  AddChoiceRow<GameLanguage>(
      window, state.font, IDC_LANGUAGE, 2, L"Language", kLanguageChoices,
      IndexOf<GameLanguage>(kLanguageChoices, config.language, GameLanguage::kEnglish));
  AddChoiceRow<std::int32_t>(
      window, state.font, IDC_RESOLUTION, 3, L"Resolution", kResolutionChoices,
      IndexOf<std::int32_t>(kResolutionChoices, config::ClampResolutionScale(config.resolution_scale), 1));
  AddButton(window, state.font, IDC_SAVE, 144, L"Save", BS_DEFPUSHBUTTON);
  AddButton(window, state.font, IDC_CANCEL, 250, L"Cancel", BS_PUSHBUTTON);
  HWND note = CreateWindowExW(0, L"STATIC",
                              L"Language and resolution apply at the next start.",
                              WS_CHILD | WS_VISIBLE, 16, 150, 334, 20, window, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  SendMessageW(note, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), FALSE);
}

// The owner is enabled again before the overlay goes, or Windows hands the
// activation to some other program's window.
void Close(HWND window) {
  if (HWND owner = GetWindow(window, GW_OWNER)) EnableWindow(owner, TRUE);
  DestroyWindow(window);
}

template <typename T>
T Selected(HWND window, int id, std::span<const Choice<T>> choices, T current) {
  const LRESULT index = SendDlgItemMessageW(window, id, CB_GETCURSEL, 0, 0);
  // CB_GETCURSEL gives -1 when nothing is selected. The sign is tested before the cast, which
  // would turn -1 into a huge index, and the current value is kept.
  if (index < 0 || static_cast<std::size_t>(index) >= choices.size()) return current;
  return choices[static_cast<std::size_t>(index)].value;
}

void Save(HWND window, OverlayState& state) {
  // Edits go into a copy, so a failed write leaves state.config as it was. Settings that have no
  // row here keep their loaded values when the file is written.
  UserConfig updated = state.config;
  updated.fps_mode = Selected<FpsMode>(window, IDC_FPS_MODE, kFpsChoices, updated.fps_mode);
  updated.aspect_ratio =
      Selected<AspectRatioMode>(window, IDC_ASPECT_RATIO, kAspectChoices, updated.aspect_ratio);
  updated.language = Selected<GameLanguage>(window, IDC_LANGUAGE, kLanguageChoices, updated.language);
  updated.resolution_scale = Selected<std::int32_t>(window, IDC_RESOLUTION, kResolutionChoices,
                                                    updated.resolution_scale);
  std::string error;
  if (!config::SaveUserConfig(state.config_path, updated, &error)) {
    // The window stays open, so the choice is not lost.
    MessageBoxW(window, assets::Utf8ToWide(error).c_str(), kTitle, MB_OK | MB_ICONERROR);
    return;
  }
  // Applied only after the file was written, so a failed save changes nothing in the running game.
  hooks::SetFpsMode(updated.fps_mode);
  hooks::SetAspectRatioMode(updated.aspect_ratio);
  state.config = updated;
  state.saved = true;
  Close(window);
}

LRESULT CALLBACK OverlayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE comes before WM_CREATE and carries the last argument of CreateWindowExW, here the
  // OverlayState. It must still reach DefWindowProcW below, because returning 0 for it would
  // cancel the creation. Messages that arrive even earlier find a null state.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<OverlayState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_CREATE:
      CreateControls(window, *state);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDC_SAVE) {
        Save(window, *state);
        return 0;
      }
      if (LOWORD(wparam) == IDC_CANCEL) {
        Close(window);
        return 0;
      }
      break;
    case WM_CLOSE:
      Close(window);
      return 0;
    case WM_DESTROY:
      // Set here rather than in Close, so the loop ends however the window came to be destroyed.
      if (state != nullptr) state->closed = true;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool RegisterOverlayClass() {
  WNDCLASSEXW existing = {};
  existing.cbSize = sizeof(existing);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // A class name can be registered only once per process, so from the second opening on the
  // existing class is used.
  if (GetClassInfoExW(instance, kClassName, &existing)) return true;
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = OverlayProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A system colour used as a class brush is passed as its index plus one.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kClassName;
  return RegisterClassExW(&window_class) != 0;
}

// Centred over the owner, or on the primary screen without one.
POINT OverlayPosition(HWND owner, int width, int height) {
  RECT area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (owner != nullptr) GetWindowRect(owner, &area);
  // For an owner from x = 100 to 1380 and a window 380 wide, left is 100 + (1280 - 380) / 2 = 550.
  return {area.left + (area.right - area.left - width) / 2,
          area.top + (area.bottom - area.top - height) / 2};
}

}  // namespace

// Blocks the calling thread until the window is gone. False means nothing was saved, whether the
// user cancelled or the window could not be created.
bool RunSettingsOverlay(HWND owner, const std::filesystem::path& config_path) {
  OverlayState state;
  state.config_path = config_path;
  // Without a loaded file the defaults of UserConfig stay and are what the lists show.
  if (std::optional<UserConfig> loaded = config::LoadUserConfig(config_path)) {
    state.config = std::move(*loaded);
  }
  if (!RegisterOverlayClass()) return false;

  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  const DWORD ex_style = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST;
  // This is the client area: the boxes end at 130 + 220 = 350 and the buttons at 176 + 28 = 204,
  // plus a margin of 16 each. CreateWindowExW wants the outer size, so the frame and caption are
  // added.
  RECT frame = {0, 0, 366, 220};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const POINT position = OverlayPosition(owner, width, height);

  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  // Must exist before the window is created, because WM_CREATE builds the controls with it inside
  // CreateWindowExW.
  state.font = CreateFontIndirectW(&metrics.lfMessageFont);

  HWND window = CreateWindowExW(ex_style, kClassName, kTitle, style, position.x, position.y, width,
                                height, owner, nullptr, GetModuleHandleW(nullptr), &state);
  if (window == nullptr) {
    if (state.font != nullptr) DeleteObject(state.font);
    return false;
  }
  // Disabled only once the overlay exists, so a failed creation cannot leave the owner locked.
  // Close enables it again.
  if (owner != nullptr) EnableWindow(owner, FALSE);
  ShowWindow(window, SW_SHOW);

  MSG message;
  while (!state.closed) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT is meant for the caller's message loop, which this one has taken it from; it is
      // posted again with the same exit code.
      PostQuitMessage(static_cast<int>(message.wParam));
      Close(window);
      break;
    }
    if (got == -1) {
      Close(window);
      break;
    }
    // Handles Tab, Enter and Escape as in a dialog. A message it has processed must not be
    // dispatched a second time.
    if (!IsDialogMessageW(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (owner != nullptr) SetForegroundWindow(owner);
  // The controls use the font until they are destroyed, so it is deleted only after the loop.
  if (state.font != nullptr) DeleteObject(state.font);
  return state.saved;
}

}  // namespace brackenmoore::ui
