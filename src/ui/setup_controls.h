#pragma once

// The setup window's controls: identifiers, layout and the log box.

#include <windows.h>

#include <string>

namespace brackenmoore {

inline constexpr int IDC_GAME_SOURCE = 101;
inline constexpr int IDC_BROWSE_ISO = 102;
inline constexpr int IDC_BROWSE_FOLDER = 103;
inline constexpr int IDC_SDK_DIR = 104;
inline constexpr int IDC_BROWSE_SDK = 105;
inline constexpr int IDC_INSTALL_DIR = 106;
inline constexpr int IDC_BROWSE_INSTALL = 107;
inline constexpr int IDC_ISO_MODE = 108;
inline constexpr int IDC_LANGUAGE = 109;
inline constexpr int IDC_RESOLUTION = 110;
inline constexpr int IDC_SHORTCUT = 111;
inline constexpr int IDC_INSTALL_BUILD = 112;
inline constexpr int IDC_LAUNCH_GAME = 113;
inline constexpr int IDC_PROGRESS = 114;
inline constexpr int IDC_STATUS = 115;
inline constexpr int IDC_LOG = 116;

// Fonts shared by the controls, at the window's DPI; created with the
// controls, replaced when the DPI changes, deleted when the window is
// destroyed.
struct SetupFonts {
  HFONT ui = nullptr;
  HFONT title = nullptr;
  HFONT log = nullptr;
};
SetupFonts& SetupWindowFonts();
void DeleteSetupFonts();

// Builds every control of the window (on WM_CREATE) at the window's DPI,
// fills the initial values and writes the first log lines.
void CreateSetupControls(HWND window);

// Places every control and sets every font for `dpi`: the 96-DPI layout with
// positions, sizes and font heights times dpi / 96, rounded.
void LayOutSetupControls(HWND window, UINT dpi);

// Appends one UTF-8 line (and CR LF) to the log box.
void AppendLog(HWND window, const std::string& line);

}  // namespace brackenmoore
