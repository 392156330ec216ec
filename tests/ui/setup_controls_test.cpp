// The setup window created inside this process, where its font handles can
// be read: the three fonts and which control wears which, the log box, and
// what the window makes of the worker's messages. Plus the list mappings.

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/scoped_environment.h"
#include "app/temp_folder.h"
#include "pipelines/installer_worker.h"
#include "ui/setup_controls.h"
#include "ui/setup_window.h"
#include "ui/window_screenshot.h"

namespace brackenmoore {
namespace {

// Runs the real setup window procedure on the test's own thread and checks the window from inside,
// where font handles and creation parameters can be read. Each window case starts by creating a
// fresh window while a hook records what its child windows ask for. No message loop runs, so
// posted messages wait until PumpMessages or a case takes them out, while sent messages reach the
// procedure at once. Teardown takes a screenshot and destroys the window, unless the case has done
// so itself. The final case needs no window and calls the list mappings directly.
constexpr wchar_t kTestWindowClass[] = L"BrackenmooreSetupWndUnderTest";

// What each child window asked for when it was created, before the control
// could adjust its own style or size.
struct CreationRequest {
  // For a child window the hMenu creation parameter carries the control id, not a menu.
  int id;
  std::wstring class_name;
  DWORD style;
  int height;
};
std::vector<CreationRequest> g_requests;

// The hook sees each request before the window exists, so style and height are still the caller's.
// A class may be given as an atom instead of a string; such a pointer cannot be read as text, so
// those windows are skipped.
LRESULT CALLBACK RecordCreation(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND) {
    const CREATESTRUCTW* create = reinterpret_cast<CBT_CREATEWNDW*>(lparam)->lpcs;
    if ((create->style & WS_CHILD) && !IS_INTRESOURCE(create->lpszClass)) {
      g_requests.push_back({static_cast<int>(reinterpret_cast<INT_PTR>(create->hMenu)),
                            create->lpszClass, static_cast<DWORD>(create->style), create->cy});
    }
  }
  // A nonzero result here would cancel the creation, so the next hook's answer is passed on.
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Handles messages for at least the given time. The queue is drained at least once, even for 0 ms.
void PumpMessages(DWORD milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // The window's destruction posts WM_QUIT; it has no loop to end here.
      if (message.message == WM_QUIT) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  } while (GetTickCount64() < deadline);
}

class SetupControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No SDK and no tools of the user's: the window looks only here.
    env_.Set(L"LOCALAPPDATA", temp_.path().native());
    env_.Unset(L"CORVANE_SDK");

    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = SetupWindowProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour is passed as its index plus one, so that index 0 is not taken for no brush.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    window_class.lpszClassName = kTestWindowClass;
    RegisterClassW(&window_class);  // fails harmlessly once registered

    RECT frame = {0, 0, kSetupClientWidth, kSetupClientHeight};
    // Grows the client rectangle by border and caption. Left and top become negative, which is why
    // the window size is taken as right minus left and bottom minus top.
    AdjustWindowRect(&frame, kSetupWindowStyle, FALSE);
    // The list is global; requests left from an earlier case would be found first.
    g_requests.clear();
    // Limited to this thread and removed right after creation, so the list holds only requests
    // made while CreateWindowExW runs.
    HHOOK hook = SetWindowsHookExW(WH_CBT, RecordCreation, nullptr, GetCurrentThreadId());
    window_ =
        CreateWindowExW(0, kTestWindowClass, kSetupWindowTitle, kSetupWindowStyle, CW_USEDEFAULT,
                        CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                        nullptr, GetModuleHandleW(nullptr), nullptr);
    UnhookWindowsHookEx(hook);
    ASSERT_NE(window_, nullptr);
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    PumpMessages(50);
  }

  void TearDown() override {
    // Null when creation failed in SetUp, or when the case destroyed the window itself.
    if (window_ == nullptr) return;
    Screenshot();
    DestroyWindow(window_);
    // Takes the posted WM_QUIT out of the thread's queue before the next case starts.
    PumpMessages(10);
  }

  void Screenshot() {
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    PumpMessages(300);
    EXPECT_TRUE(ScreenshotForCurrentTest({window_}));
  }

  HWND Item(int id) const { return GetDlgItem(window_, id); }

  std::wstring Text(int id) const {
    // One extra place for the terminating null. The reported length may exceed the real one, so
    // the text is then cut to the count actually copied.
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(Item(id))) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(Item(id), text.data(), static_cast<int>(text.size()))));
    return text;
  }

  TempFolder temp_;
  ScopedEnvironment env_;
  HWND window_ = nullptr;
};

TEST_F(SetupControlsTest, EveryControlWearsItsFontAndTheFontsGoWithTheWindow) {
  const SetupFonts fonts = SetupWindowFonts();
  ASSERT_NE(fonts.ui, nullptr);
  ASSERT_NE(fonts.title, nullptr);
  ASSERT_NE(fonts.log, nullptr);

  const struct {
    const char* name;
    HFONT font;
    const wchar_t* face;
    // Negative values ask for a character height rather than a cell height: at 96 DPI, -14 is 14 *
    // 72 / 96 = 10.5 points.
    LONG height;
    LONG weight;
    BYTE pitch;
  } expected_fonts[] = {
      {"ui", fonts.ui, L"Segoe UI", -14, 400, DEFAULT_PITCH},
      {"title", fonts.title, L"Segoe UI", -16, 600, DEFAULT_PITCH},
      {"log", fonts.log, L"Consolas", -12, 400, FIXED_PITCH},
  };
  for (const auto& want : expected_fonts) {
    SCOPED_TRACE(want.name);
    LOGFONTW font{};
    ASSERT_EQ(GetObjectW(want.font, sizeof(font), &font), static_cast<int>(sizeof(font)));
    EXPECT_STREQ(font.lfFaceName, want.face);
    EXPECT_EQ(font.lfHeight, want.height);
    EXPECT_EQ(font.lfWeight, want.weight);
    EXPECT_EQ(font.lfPitchAndFamily, want.pitch);
    EXPECT_EQ(font.lfWidth, 0);
    EXPECT_EQ(font.lfEscapement, 0);
    EXPECT_EQ(font.lfOrientation, 0);
    EXPECT_FALSE(font.lfItalic || font.lfUnderline || font.lfStrikeOut);
    EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET);
    EXPECT_EQ(font.lfOutPrecision, OUT_DEFAULT_PRECIS);
    EXPECT_EQ(font.lfClipPrecision, CLIP_DEFAULT_PRECIS);
    EXPECT_EQ(font.lfQuality, CLEARTYPE_QUALITY);
  }

  // The title line (the first control) wears the title font, the log box the
  // log font, every other control the ui font.
  int index = 0;
  // New child windows go to the bottom of the Z order, so this walk meets the controls in the
  // order they were created.
  for (HWND child = GetWindow(window_, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT), ++index) {
    SCOPED_TRACE("control " + std::to_string(index));
    const auto worn = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
    const HFONT expected = index == 0 ? fonts.title : child == Item(IDC_LOG) ? fonts.log : fonts.ui;
    EXPECT_EQ(worn, expected);
  }
  EXPECT_EQ(index, 24);

  // Taken here because TearDown does nothing once window_ is null.
  Screenshot();
  DestroyWindow(window_);
  window_ = nullptr;
  PumpMessages(10);
  const SetupFonts after = SetupWindowFonts();
  EXPECT_EQ(after.ui, nullptr);
  EXPECT_EQ(after.title, nullptr);
  EXPECT_EQ(after.log, nullptr);
  for (HFONT font : {fonts.ui, fonts.title, fonts.log}) {
    // The handles were saved before the window went; type 0 means the handle no longer names a GDI
    // object.
    EXPECT_EQ(GetObjectType(font), 0u) << "font not deleted";
  }
}

TEST_F(SetupControlsTest, ListsAskForTheirOpenedHeightAndAScrollBar) {
  const struct {
    int id;
    int height;
  } lists[] = {{IDC_ISO_MODE, 100}, {IDC_LANGUAGE, 140}, {IDC_RESOLUTION, 120}};
  for (const auto& list : lists) {
    SCOPED_TRACE("list " + std::to_string(list.id));
    const auto request = std::find_if(g_requests.begin(), g_requests.end(), [&](const auto& r) {
      return r.id == list.id && _wcsicmp(r.class_name.c_str(), L"COMBOBOX") == 0;
    });
    ASSERT_NE(request, g_requests.end());
    EXPECT_EQ(request->style, static_cast<DWORD>(WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP |
                                                 CBS_DROPDOWNLIST | WS_VSCROLL));
    EXPECT_EQ(request->height, list.height);
  }
}

TEST_F(SetupControlsTest, LogKeepsEveryLineAndShowsInvalidBytesAsReplacements) {
  // Removes the start-up lines so that the whole text can be compared.
  SetWindowTextW(Item(IDC_LOG), L"");
  // The byte FF never occurs in valid UTF-8. The space after it also ends the hex escape.
  AppendLog(window_, "bad \xFF byte");
  AppendLog(window_, "two\nparts");  // inner line ends pass unchanged
  EXPECT_EQ(Text(IDC_LOG), L"bad \uFFFD byte\r\ntwo\nparts\r\n");

  // Far past the 32 KiB an edit control takes by default.
  const std::string line(998, 'x');
  for (int i = 0; i < 40; ++i) AppendLog(window_, line);
  AppendLog(window_, "the last line");
  const std::wstring log = Text(IDC_LOG);
  EXPECT_EQ(log.size(), 23u + 40u * 1000u + 15u);
  EXPECT_EQ(log.substr(log.size() - 15), L"the last line\r\n");
}

TEST_F(SetupControlsTest, WorkerReportsReachStatusLineProgressBarAndLog) {
  // Queued reports show once the window is woken, the latest status and bar
  // position winning, every log line in order.
  PostStatus(window_, "Configuring...");
  PostProgress(window_, 40);
  PostLog(window_, "[1/2] step");
  PostStatus(window_, "Compiling \xC3\xA9t\xC3\xA9 \xFF");
  PostProgress(window_, 100);
  PostLog(window_, "[2/2] step");
  // Sent, not posted, so the procedure has handled it when the call returns. Nothing was
  // dispatched since the first post, so all six reports are still queued.
  SendMessageW(window_, WM_APP_LOG, 0, 0);
  EXPECT_EQ(Text(IDC_STATUS), L"Compiling \u00E9t\u00E9 \uFFFD");
  EXPECT_EQ(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0), 100);
  const std::wstring log = Text(IDC_LOG);
  // Two lines of 10 characters plus line ends make 24. Only the tail is compared, since the
  // start-up lines stand before it.
  EXPECT_EQ(log.substr(log.size() - 24), L"[1/2] step\r\n[2/2] step\r\n");
  // The wake-ups the posts left behind find nothing more to show.
  MSG message;
  while (PeekMessageW(&message, window_, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_EQ(Text(IDC_LOG), log);
}

// The window's controls in z-order (creation order).
std::vector<HWND> Children(HWND window) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  return children;
}

RECT RectInParent(HWND control) {
  RECT rect{};
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

LONG FontHeight(HFONT font) {
  LOGFONTW logfont{};
  return GetObjectW(font, sizeof(logfont), &logfont) == sizeof(logfont) ? logfont.lfHeight : 0;
}

bool IsList(HWND control) {
  wchar_t class_name[32] = {};
  GetClassNameW(control, class_name, 32);
  return _wcsicmp(class_name, L"ComboBox") == 0;
}

// How far down an opened list reaches from its top: the closed field and the
// list below it, which together take the height the list was given (Wine's
// CB_GETDROPPEDCONTROLRECT counts the list alone).
LONG OpenedListHeight(HWND list) {
  RECT dropped{};
  SendMessageW(list, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
  RECT closed{};
  GetWindowRect(list, &closed);
  return dropped.bottom - dropped.top + closed.bottom - closed.top;
}

// The window moved to a monitor at 150 % (144 DPI) and back, as the system
// tells it with WM_DPICHANGED: the client area, every control and every font
// follow, and back at 96 DPI all is as before.
TEST_F(SetupControlsTest, ADpiChangeScalesEveryControlAndFontAndBackAgain) {
  const std::vector<HWND> children = Children(window_);
  ASSERT_EQ(children.size(), 24u);
  std::vector<RECT> at96;
  std::vector<LONG> lists_at96;
  for (HWND child : children) {
    at96.push_back(RectInParent(child));
    lists_at96.push_back(IsList(child) ? OpenedListHeight(child) : 0);
  }
  const SetupFonts fonts_at96 = SetupWindowFonts();

  // The size the system suggests: the client area at the new DPI in the
  // frame this (DPI-unaware) test program's windows have.
  const auto change_dpi = [&](UINT dpi) {
    RECT frame = {0, 0, MulDiv(kSetupClientWidth, static_cast<int>(dpi), 96),
                  MulDiv(kSetupClientHeight, static_cast<int>(dpi), 96)};
    AdjustWindowRectEx(&frame, kSetupWindowStyle, FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE)));
    RECT placed{};
    GetWindowRect(window_, &placed);
    RECT suggested = {placed.left + 10, placed.top + 10,
                      placed.left + 10 + frame.right - frame.left,
                      placed.top + 10 + frame.bottom - frame.top};
    SendMessageW(window_, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    PumpMessages(50);
    RECT now{};
    GetWindowRect(window_, &now);
    EXPECT_EQ(now.left, suggested.left);
    EXPECT_EQ(now.top, suggested.top);
    EXPECT_EQ(now.right, suggested.right);
    EXPECT_EQ(now.bottom, suggested.bottom);
  };

  change_dpi(144);
  RECT client{};
  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, 1026);
  EXPECT_EQ(client.bottom, 780);
  const SetupFonts fonts_at144 = SetupWindowFonts();
  EXPECT_EQ(FontHeight(fonts_at144.ui), -21);
  EXPECT_EQ(FontHeight(fonts_at144.title), -24);
  EXPECT_EQ(FontHeight(fonts_at144.log), -18);
  for (HFONT font : {fonts_at96.ui, fonts_at96.title, fonts_at96.log}) {
    EXPECT_EQ(GetObjectType(font), 0u) << "font of the old DPI not deleted";
  }
  const auto OneAndAHalf = [](LONG got, LONG at96) { return std::abs(got * 2 - at96 * 3) <= 2; };
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE("control " + std::to_string(i));
    const RECT rect = RectInParent(children[i]);
    EXPECT_TRUE(OneAndAHalf(rect.left, at96[i].left)) << rect.left;
    EXPECT_TRUE(OneAndAHalf(rect.top, at96[i].top)) << rect.top;
    EXPECT_TRUE(OneAndAHalf(rect.right, at96[i].right)) << rect.right;
    if (IsList(children[i])) {
      // A closed list is as high as its font needs; the opened one scales.
      EXPECT_GT(rect.bottom - rect.top, at96[i].bottom - at96[i].top);
      EXPECT_TRUE(OneAndAHalf(OpenedListHeight(children[i]), lists_at96[i]))
          << OpenedListHeight(children[i]) << " at 96: " << lists_at96[i];
    } else {
      EXPECT_TRUE(OneAndAHalf(rect.bottom, at96[i].bottom)) << rect.bottom;
    }
    const auto worn = reinterpret_cast<HFONT>(SendMessageW(children[i], WM_GETFONT, 0, 0));
    EXPECT_EQ(worn, i == 0                         ? fonts_at144.title
                    : children[i] == Item(IDC_LOG) ? fonts_at144.log
                                                   : fonts_at144.ui);
  }
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  PumpMessages(300);
  EXPECT_TRUE(ScreenshotForCurrentTest({window_}, "-144dpi"));

  change_dpi(96);
  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, kSetupClientWidth);
  EXPECT_EQ(client.bottom, kSetupClientHeight);
  EXPECT_EQ(FontHeight(SetupWindowFonts().ui), -14);
  EXPECT_EQ(FontHeight(SetupWindowFonts().title), -16);
  EXPECT_EQ(FontHeight(SetupWindowFonts().log), -12);
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE("control " + std::to_string(i));
    const RECT rect = RectInParent(children[i]);
    EXPECT_EQ(rect.left, at96[i].left);
    EXPECT_EQ(rect.top, at96[i].top);
    EXPECT_EQ(rect.right, at96[i].right);
    EXPECT_EQ(rect.bottom, at96[i].bottom);
    if (IsList(children[i])) {
      EXPECT_EQ(OpenedListHeight(children[i]), lists_at96[i]);
    }
  }
}

TEST(SetupWindowListsTest, SelectedIndexesBecomeTheJobValues) {
  using config::GameLanguage;
  using config::MountMode;
  const struct {
    // The same index goes to all three mappings, though their lists differ in length. Index 3 is
    // the last resolution, 4x, while index 4 is past that list and gives 1 but still selects
    // Italian.
    LRESULT index;
    MountMode mount_mode;
    GameLanguage language;
    int resolution_scale;
  } cases[] = {
      {CB_ERR, MountMode::kDiscImage, GameLanguage::kEnglish, 1},  // no selection
      {0, MountMode::kDiscImage, GameLanguage::kEnglish, 1},
      {1, MountMode::kExtract, GameLanguage::kFrench, 2},
      {2, MountMode::kDiscImage, GameLanguage::kGerman, 3},
      {3, MountMode::kDiscImage, GameLanguage::kSpanish, 4},
      {4, MountMode::kDiscImage, GameLanguage::kItalian, 1},
      {5, MountMode::kDiscImage, GameLanguage::kEnglish, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    EXPECT_EQ(MountModeForIndex(c.index), c.mount_mode);
    EXPECT_EQ(LanguageForIndex(c.index), c.language);
    EXPECT_EQ(ResolutionScaleForIndex(c.index), c.resolution_scale);
  }
}

}  // namespace
}  // namespace brackenmoore
