#include "platform/file_system.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/system_error_text.h"

namespace brackenmoore {

namespace {

DWORD AttributesOf(const std::filesystem::path& path) {
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  const std::wstring name = ExtendedLengthPath(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return attributes;
  }
  // A link: what it points to decides, as with the standard library's status().
  HANDLE target =
      CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(target, &info);
  CloseHandle(target);
  return ok ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);

// Looked up once at start-up, so that asking it calls nothing else that could
// change the thread's last status first.
using GetStatus = LONG(WINAPI*)();
const GetStatus g_get_last_nt_status = reinterpret_cast<GetStatus>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));

// The NT status behind the thread's last Win32 error, which tells apart the
// causes that GetLastError gives one code for; 0 when it cannot be asked.
LONG LastNtStatus() { return g_get_last_nt_status != nullptr ? g_get_last_nt_status() : 0; }

}  // namespace

std::filesystem::path AbsolutePath(const std::filesystem::path& path) {
  if (path.empty()) return path;
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  return full;
}

namespace {

// The "\\?\" form of `path` when it has `length` characters or more.
std::wstring ExtendedFrom(const std::filesystem::path& path, std::size_t length) {
  const std::wstring& text = path.native();
  if (text.size() < length || text.rfind(L"\\\\?\\", 0) == 0) return text;
  std::wstring full = AbsolutePath(path).native();
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return text;
}

// CreateDirectoryW refuses plain folder paths of this many characters or more.
constexpr std::size_t kFolderPathLimit = MAX_PATH - 12;

}  // namespace

std::wstring ExtendedLengthPath(const std::filesystem::path& path) {
  return ExtendedFrom(path, MAX_PATH);
}

std::wstring ExtendedLengthFolderPath(const std::filesystem::path& path) {
  return ExtendedFrom(path, kFolderPathLimit);
}

bool IsRegularFileAt(const std::filesystem::path& path) {
  const DWORD attributes = AttributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFolderAt(const std::filesystem::path& path) {
  const DWORD attributes = AttributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateFolderTree(const std::filesystem::path& folder, std::string& error) {
  // The missing folders, nearest to the root last.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path current = AbsolutePath(folder); !current.empty();
       current = current.parent_path()) {
    if (IsFolderAt(current)) break;
    missing.push_back(current);
    if (current.parent_path() == current) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::wstring name = ExtendedLengthFolderPath(*it);
    if (CreateDirectoryW(name.c_str(), nullptr)) continue;
    const DWORD code = GetLastError();
    // Another process may have made it meanwhile; a file in the way stays an error.
    if (code == ERROR_ALREADY_EXISTS && IsFolderAt(*it)) continue;
    error = SystemErrorMessage(code);
    return false;
  }
  return true;
}

bool CanMakeFilesIn(const std::filesystem::path& folder, std::string& error) {
  if (!CreateFolderTree(folder, error)) return false;
  // A name of this process's own, so runs at the same time never share it;
  // the system deletes the file when it closes, also if the process dies.
  const std::filesystem::path probe =
      AbsolutePath(folder) /
      (L"setup_write_check_" + std::to_wstring(GetCurrentProcessId()) + L".tmp");
  HANDLE handle =
      CreateFileW(ExtendedLengthPath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = SystemErrorMessage(GetLastError());
    return false;
  }
  CloseHandle(handle);
  return true;
}

namespace {

// "\\?\C:\x" as "C:\x", "\\?\UNC\server\share" as "\\server\share".
std::wstring WithoutExtendedPrefix(const std::wstring& text) {
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + text.substr(8);
  if (text.rfind(L"\\\\?\\", 0) == 0) return text.substr(4);
  return text;
}

// An existing file or folder as the system resolves it: long names for short
// ones, the real folder behind a subst drive, a junction or a link. Empty
// when it cannot be found.
std::wstring ResolvedExistingPath(const std::filesystem::path& path) {
  const std::wstring name = ExtendedLengthPath(path);
  HANDLE handle =
      CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    std::wstring resolved(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, resolved.data(),
                                             static_cast<DWORD>(resolved.size()), kFlags);
    if (length >= resolved.size()) {
      resolved.resize(length);
      length = GetFinalPathNameByHandleW(handle, resolved.data(), length, kFlags);
    }
    CloseHandle(handle);
    if (length > 0 && length < resolved.size()) {
      resolved.resize(length);
      return WithoutExtendedPrefix(resolved);
    }
  }
  // It may exist without opening (a folder the user may not read): its long
  // name at least spells short names out.
  const DWORD size = GetLongPathNameW(name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring long_name(size, L'\0');
  const DWORD length = GetLongPathNameW(name.c_str(), long_name.data(), size);
  if (length == 0 || length >= size) return {};
  long_name.resize(length);
  return WithoutExtendedPrefix(long_name);
}

void DropTrailingSeparators(std::wstring& text) {
  // "C:\" keeps its separator; "\\server\share\" and folders lose theirs.
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
}

// The full path with its longest existing part resolved and the rest as written.
std::wstring ComparablePath(const std::filesystem::path& path) {
  std::wstring text = AbsolutePath(path).lexically_normal().native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  DropTrailingSeparators(text);
  std::wstring rest;
  for (std::filesystem::path current = text; !current.empty();) {
    std::wstring resolved = ResolvedExistingPath(current);
    if (!resolved.empty()) {
      if (!rest.empty() && resolved.back() != L'\\') resolved += L'\\';
      text = resolved + rest;
      break;
    }
    const std::filesystem::path parent = current.parent_path();
    if (parent == current || !current.has_filename()) break;
    rest = current.filename().native() + (rest.empty() ? L"" : L"\\" + rest);
    current = parent;
  }
  DropTrailingSeparators(text);
  return text;
}

}  // namespace

bool IsSameOrInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  if (inner.empty() || outer.empty()) return false;
  const std::wstring a = ComparablePath(inner);
  const std::wstring b = ComparablePath(outer);
  if (a.size() < b.size() || b.empty()) return false;
  const bool prefix = CompareStringOrdinal(a.c_str(), static_cast<int>(b.size()), b.c_str(),
                                           static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  return prefix && (a.size() == b.size() || a[b.size()] == L'\\' || b.back() == L'\\');
}

namespace {

// A holder that does not share the access the operation needs. "Access
// denied" alone says nothing of a holder: it is as much a read-only file, a
// folder the user may not change or a running program, which no wait mends.
bool HeldByAnotherProgram(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// Whether `name` (in "\\?\" form), whose deletion or replacement was just
// denied, is held by another program: opened without sharing deletion, or
// deleted by its holder but still open (the system then refuses every new
// use of the name until the last handle closes). Replacing a file that
// another program holds open gives "access denied", never a sharing
// violation; asking for delete access ourselves tells them apart.
bool DenialIsAHolder(const std::wstring& name) {
  HANDLE handle = CreateFileW(
      name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  const DWORD code = GetLastError();
  return HeldByAnotherProgram(code) ||
         (code == ERROR_ACCESS_DENIED && LastNtStatus() == kStatusDeletePending);
}

// Setup's own files may carry the read-only attribute (a build copies it
// from the SDK's files); Windows refuses to delete or replace such a file
// until it is cleared. Links keep theirs: clearing it could reach their target.
void ClearReadOnly(const std::wstring& name, DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return;
  }
  constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;
  // A failure shows when the file is deleted or replaced.
  const DWORD kept = attributes & kSettable;
  SetFileAttributesW(name.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
}

void ClearReadOnly(const std::wstring& name) {
  ClearReadOnly(name, GetFileAttributesW(name.c_str()));
}

DWORD RetryWhile(const std::function<unsigned long()>& operation, unsigned long budget_ms,
                 const std::function<bool(DWORD)>& passing) {
  DWORD pause_ms = 10;
  unsigned long waited_ms = 0;
  for (;;) {
    const DWORD code = operation();
    if (code == ERROR_SUCCESS || !passing(code) || waited_ms >= budget_ms) return code;
    const DWORD step = std::min<unsigned long>(pause_ms, budget_ms - waited_ms);
    Sleep(step);
    waited_ms += step;
    pause_ms = std::min<DWORD>(pause_ms * 2, 500);
  }
}

bool IsAbsent(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The code of a delete or rename of `name` that just failed; a denial that
// comes from a holder reads as the sharing violation it is, so that it is
// waited for.
DWORD FailureOf(const std::wstring& name) {
  const DWORD code = GetLastError();
  return code == ERROR_ACCESS_DENIED && DenialIsAHolder(name) ? ERROR_SHARING_VIOLATION : code;
}

// One pass over a tree in "\\?\" form: deletes everything it can. The
// first failure, one that waiting cannot mend before one that it may.
DWORD RemoveTreeOnce(const std::wstring& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return IsAbsent(code) ? ERROR_SUCCESS : code;
  }
  DWORD first = ERROR_SUCCESS;
  const auto note = [&first](DWORD code) {
    if (code == ERROR_SUCCESS || IsAbsent(code)) return;
    const bool transient = HeldByAnotherProgram(code) || code == ERROR_DIR_NOT_EMPTY;
    const bool first_transient = HeldByAnotherProgram(first) || first == ERROR_DIR_NOT_EMPTY;
    if (first == ERROR_SUCCESS || (first_transient && !transient)) first = code;
  };
  const auto remove_file = [](const std::wstring& name, DWORD file_attributes) -> DWORD {
    ClearReadOnly(name, file_attributes);
    if (DeleteFileW(name.c_str())) return ERROR_SUCCESS;
    return FailureOf(name);
  };
  const auto remove_folder = [](const std::wstring& name, DWORD folder_attributes) -> DWORD {
    ClearReadOnly(name, folder_attributes);
    if (RemoveDirectoryW(name.c_str())) return ERROR_SUCCESS;
    return FailureOf(name);
  };
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    const DWORD code = remove_file(folder, attributes);
    return IsAbsent(code) ? ERROR_SUCCESS : code;
  }
  // A junction or a link to a folder goes as a folder, without its target's files.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = folder + L"\\" + name;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          note(RemoveTreeOnce(child));
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          note(remove_folder(child, entry.dwFileAttributes));
        } else {
          note(remove_file(child, entry.dwFileAttributes));
        }
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
  }
  note(remove_folder(folder, attributes));
  return first;
}

}  // namespace

void ClearReadOnlyAttribute(const std::filesystem::path& file) {
  ClearReadOnly(ExtendedLengthPath(file));
}

unsigned long RetryWhileFileHeld(const std::function<unsigned long()>& operation,
                                 unsigned long budget_ms) {
  // A name still being deleted by its holder is refused as "access denied";
  // the thread's last status, read before anything else runs, tells.
  return RetryWhile(operation, budget_ms, [](DWORD code) {
    return HeldByAnotherProgram(code) ||
           (code == ERROR_ACCESS_DENIED && LastNtStatus() == kStatusDeletePending);
  });
}

unsigned long MoveFileReplacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  const std::wstring source = ExtendedLengthPath(from);
  const std::wstring target = ExtendedLengthPath(to);
  return RetryWhile(
      [&]() -> unsigned long {
        ClearReadOnly(target);
        if (MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
          return ERROR_SUCCESS;
        }
        const DWORD failure = GetLastError();
        if (failure != ERROR_ACCESS_DENIED) return failure;
        return DenialIsAHolder(target) || DenialIsAHolder(source) ? ERROR_SHARING_VIOLATION
                                                                  : failure;
      },
      kHeldFileWaitMs, HeldByAnotherProgram);
}

unsigned long DeleteFileIfPresent(const std::filesystem::path& file) {
  const std::wstring name = ExtendedLengthPath(file);
  return RetryWhile(
      [&]() -> unsigned long {
        ClearReadOnly(name);
        if (DeleteFileW(name.c_str())) return ERROR_SUCCESS;
        const DWORD code = FailureOf(name);
        return IsAbsent(code) ? ERROR_SUCCESS : code;
      },
      kHeldFileWaitMs, HeldByAnotherProgram);
}

unsigned long RemoveFolderTree(const std::filesystem::path& folder) {
  if (folder.empty()) return ERROR_SUCCESS;
  // Every name in the tree in the "\\?\" form, whatever its depth.
  std::wstring root = ExtendedFrom(folder, 0);
  DropTrailingSeparators(root);
  // A folder whose entries are deleted but still held stays "not empty"
  // until their holders let go.
  return RetryWhile(
      [&]() -> unsigned long { return RemoveTreeOnce(root); }, kHeldFileWaitMs,
      [](DWORD code) { return HeldByAnotherProgram(code) || code == ERROR_DIR_NOT_EMPTY; });
}

namespace {

std::uint64_t SizeOf(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::uint64_t FolderBytes(const std::wstring& folder) {
  std::uint64_t bytes = 0;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      bytes += FolderBytes(folder + L"\\" + name);
    } else {
      bytes += SizeOf(entry.nFileSizeHigh, entry.nFileSizeLow);
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return bytes;
}

}  // namespace

std::uint64_t TreeBytes(const std::filesystem::path& path) {
  if (path.empty()) return 0;
  std::wstring root = ExtendedFrom(path, 0);
  DropTrailingSeparators(root);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(root.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return 0;
  }
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return SizeOf(data.nFileSizeHigh, data.nFileSizeLow);
  }
  return FolderBytes(root);
}

void FileLock::Closer::operator()(void* handle) const { CloseHandle(handle); }

bool AcquireFileLock(const std::filesystem::path& lock_file, FileLock& lock, std::string& error,
                     bool& held_elsewhere) {
  held_elsewhere = false;
  HANDLE handle =
      CreateFileW(ExtendedLengthPath(lock_file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Another run holds the file open, or has just closed it and the system
    // is still deleting it (which the Win32 layer also calls "access
    // denied"). Any other denial (a folder of that name, a read-only file,
    // a folder the user may not write) is a failure of its own.
    held_elsewhere = code == ERROR_SHARING_VIOLATION ||
                     (code == ERROR_ACCESS_DENIED && LastNtStatus() == kStatusDeletePending);
    error = SystemErrorMessage(code);
    return false;
  }
  lock.handle.reset(handle);
  return true;
}

}  // namespace brackenmoore
