/*
 * Lets a test process find, operate and read the windows of another process. Reading and text
 * entry go through SendTo, which bounds each wait for the target, while button clicks are posted
 * and key presses enter the system input queue. Since clicks and queued keys return before the
 * target has handled them, callers follow up with WaitUntil, the polling loop behind the
 * foreground and message box waits. Queued keys go to whatever has the focus, so BringToForeground
 * has to succeed before PressKeys or TypeKeys.
 */
#include "ui/window_driver.h"

#include <gtest/gtest.h>

#include <iterator>

namespace brackenmoore {

namespace {

// The class the system gives message boxes (a dialog).
constexpr wchar_t kDialogClass[] = L"#32770";
// The static control that holds a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;

struct BoxSearch {
  DWORD process_id;
  std::vector<HWND> found;
};

// Runs inside EnumWindows, which returns only after the last callback, so the BoxSearch on the
// caller's stack stays valid.
BOOL CALLBACK CollectBox(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<BoxSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t class_name[64] = {};
  GetClassNameW(window, class_name, 64);
  if (owner == search->process_id && wcscmp(class_name, kDialogClass) == 0 &&
      IsWindowVisible(window)) {
    search->found.push_back(window);
  }
  // TRUE keeps the enumeration going, so further boxes of the process are found too.
  return TRUE;
}

}  // namespace

LRESULT SendTo(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  // Only a timeout is recorded as a test failure. Other errors, such as a window destroyed since
  // it was found, leave the result at 0, which ControlText turns into an empty string.
  if (!SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, 10000, &result) &&
      GetLastError() == ERROR_TIMEOUT) {
    ADD_FAILURE() << "window " << window << " did not answer message 0x" << std::hex << message;
  }
  return static_cast<LRESULT>(result);
}

std::wstring ControlText(HWND control) {
  const LRESULT length = SendTo(control, WM_GETTEXTLENGTH, 0, 0);
  // WM_GETTEXT counts the terminating null in the buffer size but not in its return value: "OK"
  // needs 3 characters, reports 2 copied, and is cut back to 2.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT copied = SendTo(control, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(copied));
  return text;
}

RECT ControlRect(HWND control) {
  RECT rect{};
  GetWindowRect(control, &rect);
  // Treats the RECT as two points, its top-left and bottom-right corners, and maps both from
  // screen coordinates.
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

std::vector<std::wstring> ComboItems(HWND combo) {
  std::vector<std::wstring> items;
  const LRESULT count = SendTo(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    const LRESULT length = SendTo(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
    // CB_ERR is negative; stopping here keeps it from becoming a huge buffer size.
    if (length < 0) break;
    std::wstring item(static_cast<size_t>(length) + 1, L'\0');
    const LRESULT copied =
        SendTo(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item.data()));
    item.resize(copied < 0 ? 0 : static_cast<size_t>(copied));
    items.push_back(item);
  }
  return items;
}

void TypeInto(HWND edit, std::wstring_view text) {
  SendTo(edit, EM_SETSEL, 0, -1);
  if (text.empty()) {
    SendTo(edit, WM_CHAR, VK_BACK, 1);
    return;
  }
  // The first character replaces the selection; sending rather than posting has each one handled
  // before the next.
  for (const wchar_t c : text) SendTo(edit, WM_CHAR, c, 1);
}

void Click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

namespace {

INPUT KeyInput(WORD vk, WORD scan, DWORD flags) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = scan;
  input.ki.dwFlags = flags;
  return input;
}

// Arrows, Home, End, Page Up and Down are extended keys of the keyboard.
DWORD ExtendedFlag(WORD vk) {
  switch (vk) {
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_INSERT:
    case VK_DELETE:
      // Without this flag the scan codes of these keys mean their numeric keypad twins.
      return KEYEVENTF_EXTENDEDKEY;
    default:
      return 0;
  }
}

}  // namespace

void PressKeys(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (const WORD vk : keys) {
    inputs.push_back(
        KeyInput(vk, static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)), ExtendedFlag(vk)));
  }
  // Shift+Tab becomes Shift down, Tab down, Tab up, Shift up, all in one SendInput call so that
  // other input cannot slip in between.
  for (auto vk = std::rbegin(keys); vk != std::rend(keys); ++vk) {
    inputs.push_back(KeyInput(*vk, static_cast<WORD>(MapVirtualKeyW(*vk, MAPVK_VK_TO_VSC)),
                              ExtendedFlag(*vk) | KEYEVENTF_KEYUP));
  }
  if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) != inputs.size()) {
    ADD_FAILURE() << "SendInput failed: " << GetLastError();
  }
}

void TypeKeys(std::wstring_view text) {
  std::vector<INPUT> inputs;
  for (const wchar_t c : text) {
    // KEYEVENTF_UNICODE takes the UTF-16 unit in the scan field and requires a virtual key of 0.
    inputs.push_back(KeyInput(0, c, KEYEVENTF_UNICODE));
    inputs.push_back(KeyInput(0, c, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
  }
  if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) != inputs.size()) {
    ADD_FAILURE() << "SendInput failed: " << GetLastError();
  }
}

bool BringToForeground(HWND window) {
  return WaitUntil(
      [window] {
        if (GetForegroundWindow() == window) return true;
        // The system may refuse this request, so success is judged only by the check on the next
        // poll.
        SetForegroundWindow(window);
        return false;
      },
      10000);
}

HWND FocusIn(HWND window) {
  GUITHREADINFO info{};
  // GetGUIThreadInfo fails unless the size is set first.
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

bool WaitUntil(const std::function<bool()>& condition, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once even with a timeout of 0.
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

std::vector<HWND> MessageBoxesOf(DWORD process_id) {
  BoxSearch search{process_id, {}};
  EnumWindows(CollectBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND FindMessageBox(DWORD process_id, std::wstring_view caption) {
  for (HWND candidate : MessageBoxesOf(process_id)) {
    if (ControlText(candidate) == caption) return candidate;
  }
  return nullptr;
}

HWND WaitForMessageBox(DWORD process_id, std::wstring_view caption, DWORD timeout_ms) {
  HWND box = nullptr;
  // The lambda stores each attempt in box, so after a timeout it holds the last null.
  WaitUntil([&] { return (box = FindMessageBox(process_id, caption)) != nullptr; }, timeout_ms);
  return box;
}

std::wstring MessageBoxText(HWND box) { return ControlText(GetDlgItem(box, kMessageBoxTextId)); }

bool DismissMessageBox(HWND box) {
  Click(GetDlgItem(box, IDOK));
  return WaitUntil([box] { return !IsWindow(box); }, 10000);
}

std::vector<std::wstring> SplitLines(std::wstring_view text) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L"\r\n", start);
    if (end == std::wstring_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // Skips the CR LF. "a\r\nb" gives "a", then start is 3 and gives "b"; the last step passes the
    // end and stops the loop. Empty text gives no lines.
    start = end + 2;
  }
  return lines;
}

}  // namespace brackenmoore
