/*
 * Writes and reads shell links through COM: IShellLinkW holds a link's properties in memory, and
 * the same object's IPersistFile moves them to or from disk. Creation takes its location from
 * DesktopShortcutPath, while ShortcutTarget reads whichever link it is given. Both release their
 * interfaces before leaving the COM apartment, and a failed object creation, load or save still
 * passes through that cleanup.
 */
#include "game_build/desktop_shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace brackenmoore {

std::optional<std::filesystem::path> DesktopShortcutPath() {
  wchar_t desktop[MAX_PATH] = {};
  // CSIDL_DESKTOPDIRECTORY is the desktop's folder on disk, not the virtual desktop, so a file
  // name can be appended to it.
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT,
                              desktop))) {
    return std::nullopt;
  }
  return std::filesystem::path(desktop) / kShortcutFileName;
}

std::optional<std::filesystem::path> ShortcutTarget(const std::filesystem::path& link_path) {
  // S_FALSE, for a thread already initialised in this mode, counts as success and needs its own
  // CoUninitialize; a failed call must not be balanced.
  const bool com_initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  std::optional<std::filesystem::path> target;
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      // GetPath also succeeds, with S_FALSE, for a link that holds no file path; the zeroed buffer
      // and the first-character test turn that into an empty result.
      wchar_t path[MAX_PATH] = {};
      // SLGP_RAWPATH: the path as saved, not resolved against a moved target.
      if (SUCCEEDED(file->Load(link_path.c_str(), STGM_READ)) &&
          SUCCEEDED(link->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH)) && path[0] != L'\0') {
        target = std::filesystem::path(path);
      }
      file->Release();
    }
    link->Release();
  }
  if (com_initialised) CoUninitialize();
  return target;
}

bool CreateDesktopShortcut(const std::filesystem::path& target,
                           const std::filesystem::path& working_dir) {
  const std::optional<std::filesystem::path> shortcut = DesktopShortcutPath();
  if (!shortcut) return false;
  const std::filesystem::path& link_path = *shortcut;

  // A thread already in a multithreaded apartment gets RPC_E_CHANGED_MODE; the
  // link object still works there, and that apartment is not ours to end.
  const bool com_initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  bool saved = false;
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    link->SetPath(target.c_str());
    link->SetWorkingDirectory(working_dir.c_str());
    link->SetDescription(kShortcutDescription);
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      // The setters above change only the object in memory; the .lnk file is written here, so this
      // result alone sets `saved`.
      saved = SUCCEEDED(file->Save(link_path.c_str(), TRUE));
      file->Release();
    }
    link->Release();
  }
  if (com_initialised) CoUninitialize();
  return saved;
}

}  // namespace brackenmoore
