// Keeps the Wine desktop alive for a whole test session.
//
// Wine starts its desktop process when a program first uses a window and ends
// it a few seconds after the last such program exits. A desktop process
// started by a test inherits that test's standard handles, and CTest waits for
// the test until every holder of its output pipe is gone — until the desktop
// idles out, which never happens while other tests keep running. Holding the
// desktop from a process started with no pipes keeps it from ever being
// restarted by a test.

#include <windows.h>

int main() {
  GetDesktopWindow();
  HWND window = CreateWindowExW(0, L"STATIC", L"desktop keeper", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  if (window) DestroyWindow(window);
  return 0;
}
