/*
 * Lists folders and tests paths in two variants, one of which is compiled in depending on _WIN32.
 * The Windows variant passes its paths through ExtendedForm and calls Win32 directly, which lifts
 * the length limit for absolute paths; the other relies on std::filesystem with error codes. Both
 * report failure through the result, as a shorter list or false, and hold no state between calls.
 */
#include "assets/folder_listing.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <system_error>

namespace brackenmoore::assets {

#ifdef _WIN32

namespace {

// The "\\?\" form of a full path, which the Win32 file calls take at any
// length; a relative path stays as it is.
std::wstring ExtendedForm(const std::filesystem::path& path) {
  if (!path.is_absolute()) return path.native();
  // Windows does not resolve "." and ".." or accept "/" behind the "\\?\" prefix, so the path has
  // to be normalised before the prefix is added.
  std::wstring text = path.lexically_normal().native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  // Must precede the network test, since this prefix begins with two backslashes as well.
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  // \\server\share becomes \\?\UNC\server\share: substr(2) drops the leading backslashes. A drive
  // path such as C:\games takes the plain prefix below.
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

}  // namespace

std::vector<FolderEntry> ListFolder(const std::filesystem::path& folder) {
  std::vector<FolderEntry> entries;
  std::wstring pattern = ExtendedForm(folder);
  // An empty path would otherwise turn into "\*" and list the root of the current drive.
  if (pattern.empty()) return entries;
  if (pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                 nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring name = found.cFileName;
    // `continue` in a do-while jumps to the condition, so FindNextFileW still moves on to the next
    // entry.
    if (name == L"." || name == L"..") continue;
    const bool folder_entry = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link or junction is examined where it points, as the standard
    // library's status does.
    const bool reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    FolderEntry entry;
    entry.name = name;
    if (reparse) {
      const DWORD attributes = GetFileAttributesW(ExtendedForm(folder / name).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;
      entry.is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } else {
      entry.is_folder = folder_entry;
    }
    // A device entry ends up with neither flag set, but it is still listed.
    entry.is_file = !entry.is_folder && (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    entries.push_back(std::move(entry));
  } while (FindNextFileW(find, &found));
  // A search handle is released with FindClose, not CloseHandle. The early returns above happen
  // before a search is open.
  FindClose(find);
  return entries;
}

bool IsFileAtAnyLength(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(ExtendedForm(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool IsFolderAtAnyLength(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(ExtendedForm(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so without the first
  // test an absent path would pass for a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

#else

std::vector<FolderEntry> ListFolder(const std::filesystem::path& folder) {
  std::vector<FolderEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  const std::filesystem::directory_iterator end;
  while (!ec && it != end) {
    std::error_code status_ec;
    FolderEntry entry;
    entry.name = it->path().filename();
    // Each query overwrites `status_ec`, so it is checked right after each call. An entry that
    // cannot be examined stays in the list with both flags false.
    entry.is_folder = it->is_directory(status_ec) && !status_ec;
    entry.is_file = it->is_regular_file(status_ec) && !status_ec;
    entries.push_back(std::move(entry));
    it.increment(ec);
  }
  return entries;
}

bool IsFileAtAnyLength(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

bool IsFolderAtAnyLength(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

#endif

}  // namespace brackenmoore::assets
