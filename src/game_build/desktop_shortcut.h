#pragma once

// A shell link to the installed game on the current user's desktop.

#include <filesystem>

namespace brackenmoore {

inline constexpr wchar_t kShortcutFileName[] = L"BrackenmooreRecomp.lnk";
inline constexpr wchar_t kShortcutDescription[] = L"BrackenmooreRecomp (Native PC Recompilation)";

// Saves <Desktop>\BrackenmooreRecomp.lnk pointing at `target`, replacing an
// earlier one. False on any failure; nothing is reported.
bool CreateDesktopShortcut(const std::filesystem::path& target,
                           const std::filesystem::path& working_dir);

}  // namespace brackenmoore
