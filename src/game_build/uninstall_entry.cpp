#include "game_build/uninstall_entry.h"

#include <windows.h>

#include "platform/system_error_text.h"

namespace brackenmoore {

namespace {

LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS SetNumber(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

}  // namespace

bool RegisterUninstallEntry(const UninstallEntry& entry, std::string& error) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKeyPath, 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    error = SystemErrorMessage(static_cast<unsigned long>(status));
    return false;
  }
  const DWORD size = entry.estimated_size_kib > 0xFFFFFFFFull
                         ? 0xFFFFFFFFul
                         : static_cast<DWORD>(entry.estimated_size_kib);
  for (LSTATUS result : {SetText(key, L"DisplayName", L"BrackenmooreRecomp"),
                         SetText(key, L"DisplayVersion", entry.display_version),
                         SetText(key, L"Publisher", L"The BrackenmooreRecomp Setup developers"),
                         SetText(key, L"InstallLocation", entry.install_location.native()),
                         SetText(key, L"DisplayIcon", entry.display_icon.native()),
                         SetText(key, L"UninstallString", entry.uninstall_string),
                         SetNumber(key, L"EstimatedSize", size), SetNumber(key, L"NoModify", 1),
                         SetNumber(key, L"NoRepair", 1)}) {
    if (status == ERROR_SUCCESS) status = result;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    error = SystemErrorMessage(static_cast<unsigned long>(status));
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> UninstallEntryLocation() {
  wchar_t value[32768];
  DWORD bytes = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, kUninstallKeyPath, L"InstallLocation", RRF_RT_REG_SZ, nullptr,
                   value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

bool RemoveUninstallEntry(std::string& error) {
  const LSTATUS status = RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKeyPath);
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return true;
  error = SystemErrorMessage(static_cast<unsigned long>(status));
  return false;
}

}  // namespace brackenmoore
