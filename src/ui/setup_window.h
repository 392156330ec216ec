#pragma once

// The setup wizard window.

#include <windows.h>

namespace brackenmoore {

LRESULT CALLBACK SetupWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace brackenmoore
