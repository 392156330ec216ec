// A stand-in for a virus scanner or the search indexer:
//
//   scanner_double.exe <hold milliseconds> <log file> [--leave <name>]... <folder>...
//
// watches each folder and everything below it, and opens every file that is
// added, changed or renamed into place there for reading, sharing only
// reading, as soon as its writer lets it; reads it whole and holds it for the
// given time before closing it. Meanwhile nobody can rename, replace, delete
// or write the file. A file still open for writing is tried again until it
// can be opened. Files named with --leave (any folder, any case) are left
// alone.
//
// The log file (keep it outside the folders) gets "ready" once every watch is
// in place, then the full path of each file as it is taken, one UTF-8 line
// each. The program runs until it is ended.
//
// One watch per folder given, over its whole tree, and no handle on any
// folder below: under Wine an open folder handle keeps a deleted folder in
// place until it is closed, so watching every subfolder on its own would keep
// its parent from being deleted, which no real scanner does. A folder that
// appears is looked through at once, for files written into it before its
// changes were reported.

// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs windows.h first
// clang-format on

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kWatchBufferBytes = 64 * 1024;
constexpr ULONGLONG kGiveUpMs = 30000;  // a file that stays open for writing longer is left

struct Watch {
  std::wstring root;
  HANDLE folder = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(kWatchBufferBytes / sizeof(DWORD));
};

struct Pending {
  ULONGLONG next_try = 0;
  ULONGLONG give_up = 0;
  DWORD pause_ms = 5;
};

struct Held {
  HANDLE file;
  ULONGLONG release;
};

FILE* g_log = nullptr;

void LogLine(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  std::fprintf(g_log, "%s\n", bytes.c_str());
  std::fflush(g_log);
}

std::wstring LongForm(const std::wstring& path) {
  if (path.size() < MAX_PATH || path.rfind(L"\\\\", 0) == 0) return path;
  return L"\\\\?\\" + path;
}

bool Arm(Watch& watch) {
  ResetEvent(watch.overlapped.hEvent);
  return ReadDirectoryChangesW(watch.folder, watch.buffer.data(), kWatchBufferBytes, TRUE,
                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                   FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE,
                               nullptr, &watch.overlapped, nullptr) != FALSE;
}

class Scanner {
 public:
  Scanner(DWORD hold_ms, std::vector<std::wstring> left_alone)
      : hold_ms_(hold_ms), left_alone_(std::move(left_alone)) {}

  // A file to take, or a folder that is `new` to look through (a folder
  // whose entries changed is reported as changed itself; its files are
  // reported on their own).
  void Notice(const std::wstring& path, bool is_new, ULONGLONG now) {
    const DWORD attributes = GetFileAttributesW(LongForm(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (is_new && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) LookThrough(path, now);
      return;
    }
    const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    // Names that begin with a left-alone text are not touched.
    for (const std::wstring& left : left_alone_) {
      if (name.size() >= left.size() &&
          CompareStringOrdinal(name.c_str(), static_cast<int>(left.size()), left.c_str(),
                               static_cast<int>(left.size()), TRUE) == CSTR_EQUAL) {
        return;
      }
    }
    auto [entry, added] = pending_.try_emplace(path);
    if (added) entry->second = Pending{now, now + kGiveUpMs, 5};
  }

  // Takes what can be taken, lets go of what was held long enough; the
  // time of the next thing to do.
  ULONGLONG Work(ULONGLONG now) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->release <= now) {
        CloseHandle(it->file);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.next_try > now) {
        ++it;
        continue;
      }
      if (Take(it->first, now)) {
        it = pending_.erase(it);
        continue;
      }
      const DWORD code = GetLastError();
      const bool later = (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                          code == ERROR_ACCESS_DENIED) &&
                         now < it->second.give_up;
      if (!later) {
        it = pending_.erase(it);
        continue;
      }
      it->second.next_try = now + it->second.pause_ms;
      it->second.pause_ms = std::min<DWORD>(it->second.pause_ms * 2, 100);
      ++it;
    }
    ULONGLONG next = ~0ull;
    for (const Held& held : held_) next = std::min(next, held.release);
    for (const auto& [path, pending] : pending_) next = std::min(next, pending.next_try);
    return next;
  }

 private:
  bool Take(const std::wstring& path, ULONGLONG now) {
    HANDLE file = CreateFileW(LongForm(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    static char buffer[256 * 1024];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    }
    held_.push_back({file, now + hold_ms_});
    LogLine(path);
    return true;
  }

  void LookThrough(const std::wstring& folder, ULONGLONG now) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(LongForm(folder + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") Notice(folder + L"\\" + name, true, now);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }

  DWORD hold_ms_;
  std::vector<std::wstring> left_alone_;
  std::map<std::wstring, Pending> pending_;
  std::vector<Held> held_;
};

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 4) {
    std::fprintf(stderr, "usage: scanner_double <hold ms> <log file> <folder>...\n");
    return 2;
  }
  const DWORD hold_ms = static_cast<DWORD>(_wtoi(argv[1]));
  g_log = _wfopen(argv[2], L"wb");
  if (g_log == nullptr) return 2;

  std::vector<std::wstring> left_alone;
  int first_folder = 3;
  while (first_folder + 1 < argc && std::wstring(argv[first_folder]) == L"--leave") {
    left_alone.push_back(argv[first_folder + 1]);
    first_folder += 2;
  }
  std::vector<std::unique_ptr<Watch>> watches;
  std::vector<HANDLE> events;
  for (int i = first_folder; i < argc; ++i) {
    auto watch = std::make_unique<Watch>();
    watch->root = argv[i];
    while (!watch->root.empty() && (watch->root.back() == L'\\' || watch->root.back() == L'/')) {
      watch->root.pop_back();
    }
    watch->folder =
        CreateFileW(watch->root.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    watch->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (watch->folder == INVALID_HANDLE_VALUE || !Arm(*watch)) {
      std::fprintf(stderr, "cannot watch folder %d (error %lu)\n", i - first_folder + 1,
                   GetLastError());
      return 1;
    }
    events.push_back(watch->overlapped.hEvent);
    watches.push_back(std::move(watch));
  }
  LogLine(L"ready");

  Scanner scanner(hold_ms, std::move(left_alone));
  for (;;) {
    const ULONGLONG next = scanner.Work(GetTickCount64());
    const ULONGLONG now = GetTickCount64();
    const DWORD timeout =
        next == ~0ull ? INFINITE : static_cast<DWORD>(next > now ? next - now : 0);
    const DWORD woke =
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, timeout);
    if (woke == WAIT_TIMEOUT) continue;
    if (woke >= WAIT_OBJECT_0 + events.size()) return 1;
    Watch& watch = *watches[woke - WAIT_OBJECT_0];
    DWORD bytes = 0;
    const bool got = GetOverlappedResult(watch.folder, &watch.overlapped, &bytes, FALSE) != FALSE;
    if (got && bytes > 0) {
      const auto* base = reinterpret_cast<const BYTE*>(watch.buffer.data());
      for (DWORD offset = 0;;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
        if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
            info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
          const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
          scanner.Notice(watch.root + L"\\" + name, info->Action != FILE_ACTION_MODIFIED,
                         GetTickCount64());
        }
        if (info->NextEntryOffset == 0) break;
        offset += info->NextEntryOffset;
      }
    }
    if (!Arm(watch)) return 1;
  }
}
