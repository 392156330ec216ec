#pragma once

// A shell link to the installed game on the current user's desktop.

#include <filesystem>
#include <optional>

namespace brackenmoore {

inline constexpr wchar_t kShortcutFileName[] = L"BrackenmooreRecomp.lnk";
inline constexpr wchar_t kShortcutDescription[] = L"BrackenmooreRecomp (Native PC Recompilation)";

// Saves <Desktop>\BrackenmooreRecomp.lnk pointing at `target`, replacing an
// earlier one. False on any failure; nothing is reported.
bool CreateDesktopShortcut(const std::filesystem::path& target,
                           const std::filesystem::path& working_dir);

// <Desktop>\BrackenmooreRecomp.lnk of the current user; nothing when the
// desktop folder cannot be found.
std::optional<std::filesystem::path> DesktopShortcutPath();

// The program a shell link starts; nothing when `link` cannot be read.
std::optional<std::filesystem::path> ShortcutTarget(const std::filesystem::path& link);

}  // namespace brackenmoore
