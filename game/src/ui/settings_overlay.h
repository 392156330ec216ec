#pragma once

// The in-game settings window, opened with F2: frame rate, aspect ratio,
// language and resolution, saved to the same config.toml the installer
// writes. Frame rate and aspect ratio take effect at once; language and
// resolution at the next start.

#include <windows.h>

#include <filesystem>

namespace brackenmoore::ui {

inline constexpr UINT kSettingsOverlayKey = VK_F2;

// Shows the window over `owner` (which is disabled meanwhile) and returns
// when it closes: true when the settings were saved. Runs its own message
// loop; a WM_QUIT received meanwhile is posted again for the owner's loop.
// The settings not shown (game paths, mount mode) are kept as the file has
// them.
bool RunSettingsOverlay(HWND owner, const std::filesystem::path& config_path);

}  // namespace brackenmoore::ui
