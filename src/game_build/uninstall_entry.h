#pragma once

// The per-user Apps & Features entry of a window install:
// HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrackenmooreRecomp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brackenmoore {

inline constexpr wchar_t kUninstallKeyName[] = L"BrackenmooreRecomp";
inline constexpr wchar_t kUninstallKeyPath[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrackenmooreRecomp";

struct UninstallEntry {
  std::wstring display_version;
  std::filesystem::path install_location;
  std::filesystem::path display_icon;  // the game
  std::wstring uninstall_string;       // the whole command line
  std::uint64_t estimated_size_kib = 0;
};

// Writes the entry (DisplayName "BrackenmooreRecomp", Publisher, NoModify and
// NoRepair with the fields above), replacing an earlier one. On failure
// `error` holds the system's message.
bool RegisterUninstallEntry(const UninstallEntry& entry, std::string& error);

// The InstallLocation of the entry; nothing when there is none.
std::optional<std::filesystem::path> UninstallEntryLocation();

// Deletes the entry; one that is not there counts as deleted.
bool RemoveUninstallEntry(std::string& error);

}  // namespace brackenmoore
