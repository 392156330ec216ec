#pragma once

// Drives a window of another process with window messages, the way a user's
// typing and clicks reach it, and reads back what its controls show. Every
// message used here is one the system carries across processes.

#include <windows.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brackenmoore {

// SendMessageW that gives up after 10 seconds, recording a test failure, so
// a window that stops answering fails the test instead of hanging it.
LRESULT SendTo(HWND window, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);

// The control's text through WM_GETTEXT (GetWindowText would only see the
// caption stored with the window, not an edit control's contents).
std::wstring ControlText(HWND control);

// The control's rectangle in its parent's client coordinates.
RECT ControlRect(HWND control);

// The items of a combo box's list, in order.
std::vector<std::wstring> ComboItems(HWND combo);

// Selects the field's whole text and types `text` over it, one WM_CHAR a
// character; an empty `text` deletes the selection with Backspace.
void TypeInto(HWND edit, std::wstring_view text);

// Clicks a button with a posted BM_CLICK, so the call returns even when the
// click opens a modal box.
void Click(HWND button);

// Keys as a user presses them, through the system's input queue (SendInput),
// to whichever window has the keyboard focus: `keys` go down in order and
// up in reverse, so {VK_SHIFT, VK_TAB} is Shift+Tab and {VK_MENU, 'B'} is
// Alt+B.
void PressKeys(std::initializer_list<WORD> keys);

// Types `text` through the input queue, one character a key press.
void TypeKeys(std::wstring_view text);

// Makes `window` the foreground window, which receives the keys; false when
// it did not become one in time.
bool BringToForeground(HWND window);

// The window that has the keyboard focus in the thread of `window`.
HWND FocusIn(HWND window);

// Polls `condition` until it holds; false when `timeout_ms` passed first.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeout_ms = 30000);

// The visible message box of `process_id` with this caption; null when none
// is open.
HWND FindMessageBox(DWORD process_id, std::wstring_view caption);

// FindMessageBox, waiting for the box; null when none appeared in time.
HWND WaitForMessageBox(DWORD process_id, std::wstring_view caption, DWORD timeout_ms = 30000);

// Every visible message box of the process, whatever its caption.
std::vector<HWND> MessageBoxesOf(DWORD process_id);

// The message a box shows.
std::wstring MessageBoxText(HWND box);

// Clicks the box's OK button and waits until the box is gone.
bool DismissMessageBox(HWND box);

// Splits at CR LF; a final CR LF ends the last line rather than starting one.
std::vector<std::wstring> SplitLines(std::wstring_view text);

}  // namespace brackenmoore
