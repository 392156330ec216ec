#include "platform/file_system.h"

#include <windows.h>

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
  HANDLE target = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
const GetStatus g_get_last_nt_status = reinterpret_cast<GetStatus>(reinterpret_cast<void*>(
    GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));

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

bool IsSameOrInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto normal = [](const std::filesystem::path& path) {
    std::wstring text = AbsolutePath(path).lexically_normal().native();
    for (wchar_t& c : text) {
      if (c == L'/') c = L'\\';
    }
    while (text.size() > 3 && text.back() == L'\\') text.pop_back();
    return text;
  };
  const std::wstring a = normal(inner);
  const std::wstring b = normal(outer);
  if (a.size() < b.size() || b.empty()) return false;
  const bool prefix = CompareStringOrdinal(a.c_str(), static_cast<int>(b.size()), b.c_str(),
                                           static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  return prefix && (a.size() == b.size() || a[b.size()] == L'\\' || b.back() == L'\\');
}

void FileLock::Closer::operator()(void* handle) const { CloseHandle(handle); }

bool AcquireFileLock(const std::filesystem::path& lock_file, FileLock& lock, std::string& error,
                     bool& held_elsewhere) {
  held_elsewhere = false;
  HANDLE handle = CreateFileW(ExtendedLengthPath(lock_file).c_str(), GENERIC_READ | GENERIC_WRITE,
                              0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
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
