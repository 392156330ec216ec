#pragma once

// The DPI a window is drawn at, and sizes scaled to it. The program declares
// itself per-monitor DPI aware: it lays its window out in pixels of the
// window's monitor, starting from a layout made for 96 DPI (100 %).

#include <windows.h>

namespace brackenmoore {

inline constexpr UINT kDefaultDpi = 96;

// The DPI of the window's monitor. Falls back, on systems that lack the newer
// calls, to the monitor's DPI (Windows 8.1) or the system's.
UINT WindowDpi(HWND window);

// A length of the 96-DPI layout at `dpi`, rounded to the nearest pixel.
int ScaleToDpi(int length, UINT dpi);

// The window rectangle (frame and title bar included, at 0,0) around a
// client area of `width` x `height` pixels at `dpi`.
RECT FrameForClient(int width, int height, DWORD style, DWORD ex_style, UINT dpi);

}  // namespace brackenmoore
