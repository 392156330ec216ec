#include "platform/file_system.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "app/temp_folder.h"
#include "platform/system_error_text.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

TEST(FileSystemTest, AbsolutePathResolvesAgainstTheWorkingFolder) {
  EXPECT_EQ(AbsolutePath(fs::path()), fs::path());
  EXPECT_EQ(AbsolutePath(L"mydata"), fs::current_path() / L"mydata");
  EXPECT_EQ(AbsolutePath(L"..\\x"), fs::current_path().parent_path() / L"x");
  EXPECT_EQ(AbsolutePath(L"C:\\a\\.\\b\\..\\c"), fs::path(L"C:\\a\\c"));
}

// Folders and files past MAX_PATH are made, found and told apart.
TEST(FileSystemTest, LongPathsAreCreatedAndFound) {
  TempFolder temp;
  fs::path deep = temp.path();
  while (deep.native().size() < 300) deep /= L"a rather long folder name \u00e9";
  std::string error;
  ASSERT_TRUE(CreateFolderTree(deep, error)) << error;
  EXPECT_TRUE(CreateFolderTree(deep, error)) << "an existing tree is fine";
  EXPECT_TRUE(IsFolderAt(deep));
  EXPECT_FALSE(IsRegularFileAt(deep));

  const fs::path file = deep / L"tool.exe";
  HANDLE handle = CreateFileW(ExtendedLengthPath(file).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  CloseHandle(handle);
  EXPECT_TRUE(IsRegularFileAt(file));
  EXPECT_FALSE(IsFolderAt(file));
  EXPECT_FALSE(IsRegularFileAt(deep / L"missing.exe"));
}

// CreateDirectoryW takes plain paths only below 248 characters (room must
// remain for an 8.3 file name), other calls below MAX_PATH: folders of every
// length around both limits are made, and get the "\\?\" form from 248 on.
TEST(FileSystemTest, FoldersAroundThePathLimitsAreCreated) {
  TempFolder temp;
  const fs::path base = temp.path() / L"limits";
  for (const size_t length : {246u, 247u, 248u, 249u, 255u, 259u, 260u, 261u}) {
    SCOPED_TRACE(length);
    ASSERT_LT(base.native().size() + 2, length);
    const fs::path folder =
        base / std::wstring(length - base.native().size() - 1, L'f');
    ASSERT_EQ(folder.native().size(), length);
    EXPECT_EQ(ExtendedLengthFolderPath(folder).rfind(L"\\\\?\\", 0) == 0, length >= 248);
    EXPECT_EQ(ExtendedLengthPath(folder).rfind(L"\\\\?\\", 0) == 0, length >= MAX_PATH);
    std::string error;
    EXPECT_TRUE(CreateFolderTree(folder, error)) << error;
    EXPECT_TRUE(IsFolderAt(folder));
  }
}

// The system's own words, not the C runtime's.
TEST(FileSystemTest, CreateFolderTreeGivesTheSystemMessage) {
  TempFolder temp;
  const fs::path file = temp.path() / L"a file";
  CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  std::string error;
  EXPECT_FALSE(CreateFolderTree(file / L"below", error));
  EXPECT_EQ(error, SystemErrorMessage(ERROR_ALREADY_EXISTS));

  // A drive that does not exist.
  const DWORD drives = GetLogicalDrives();
  wchar_t letter = L'Z';
  while (letter > L'D' && (drives & (1u << (letter - L'A')))) --letter;
  ASSERT_FALSE(drives & (1u << (letter - L'A')));
  error.clear();
  EXPECT_FALSE(CreateFolderTree(std::wstring(1, letter) + L":\\games\\data", error));
  EXPECT_TRUE(error == SystemErrorMessage(ERROR_PATH_NOT_FOUND) ||
              error == SystemErrorMessage(ERROR_INVALID_DRIVE) ||
              error == SystemErrorMessage(ERROR_ACCESS_DENIED))
      << error;
}

void WriteFileBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a virus scanner does to a file that was just written: opens it for
// reading, sharing only reading, and lets go of it after a while.
class ScannerHold {
 public:
  ScannerHold(const fs::path& file, int hold_ms) {
    handle_ = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const HANDLE handle = handle_;
    releaser_ = std::thread([handle, hold_ms] {
      Sleep(hold_ms);
      CloseHandle(handle);
    });
  }
  ScannerHold(const ScannerHold&) = delete;
  ScannerHold& operator=(const ScannerHold&) = delete;
  ~ScannerHold() { releaser_.join(); }
  bool holding() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::thread releaser_;
};

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Renames, replacements and deletions of a file that a scanner holds for a
// moment wait for it and then succeed.
TEST(FileSystemTest, AFileHeldForAMomentIsWaitedFor) {
  TempFolder temp;
  const fs::path fresh = temp.path() / L"brackenmoore.exe.partial";
  const fs::path installed = temp.path() / L"brackenmoore.exe";
  const fs::path tree = temp.path() / L"workspace";
  const fs::path in_tree = tree / L"out" / L"build" / L"CMakeCache.txt";
  const struct {
    const char* name;
    fs::path held;
    std::function<unsigned long()> operation;
    std::function<void()> check;
  } cases[] = {
      {"the fresh file renamed over the target", fresh,
       [&] { return MoveFileReplacing(fresh, installed); },
       [&] {
         EXPECT_EQ(ReadFileBytes(installed), "new");
         EXPECT_FALSE(fs::exists(fresh));
       }},
      {"the target replaced", installed, [&] { return MoveFileReplacing(fresh, installed); },
       [&] { EXPECT_EQ(ReadFileBytes(installed), "new"); }},
      {"a file deleted", installed, [&] { return DeleteFileIfPresent(installed); },
       [&] { EXPECT_FALSE(fs::exists(installed)); }},
      {"a folder tree deleted", in_tree, [&] { return RemoveFolderTree(tree); },
       [&] { EXPECT_FALSE(fs::exists(tree)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(fresh, "new");
    WriteFileBytes(installed, "old");
    WriteFileBytes(in_tree, "cache");
    WriteFileBytes(tree / L"src" / L"main.cpp", "int main() {}");
    const auto start = std::chrono::steady_clock::now();
    {
      ScannerHold hold(c.held, 300);
      ASSERT_TRUE(hold.holding());
      EXPECT_EQ(c.operation(), static_cast<unsigned long>(ERROR_SUCCESS));
    }
    EXPECT_GE(MillisecondsSince(start), 250);
    c.check();
  }
}

// A holder that stays past the waiting time, or a failure that waiting
// cannot mend, gives the system's error code.
TEST(FileSystemTest, AFileHeldTooLongOrAFailureOfAnotherKindGivesTheSystemsError) {
  TempFolder temp;
  const fs::path fresh = temp.path() / L"default.xex.partial";
  const fs::path target = temp.path() / L"default.xex";
  WriteFileBytes(fresh, "xex");

  // The whole default wait, about five seconds.
  auto start = std::chrono::steady_clock::now();
  {
    ScannerHold hold(fresh, 6000);
    ASSERT_TRUE(hold.holding());
    EXPECT_EQ(MoveFileReplacing(fresh, target),
              static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
    EXPECT_GE(MillisecondsSince(start), static_cast<long long>(kHeldFileWaitMs) - 50);
    EXPECT_LT(MillisecondsSince(start), 5900);
  }
  EXPECT_EQ(ReadFileBytes(fresh), "xex");
  EXPECT_FALSE(fs::exists(target));

  // A shorter wait, for each code a holder gives; the operation runs once
  // more after the last pause.
  for (const DWORD code : {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION}) {
    SCOPED_TRACE(code);
    int runs = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(RetryWhileFileHeld(
                  [&]() -> unsigned long {
                    ++runs;
                    return code;
                  },
                  300),
              static_cast<unsigned long>(code));
    EXPECT_GE(MillisecondsSince(start), 290);
    EXPECT_GE(runs, 3);
  }

  // Anything else is not waited for, a denial that no holder explains
  // included: a folder in place of the file here.
  const fs::path folder = temp.path() / L"a folder";
  fs::create_directories(folder);
  WriteFileBytes(fresh, "xex");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(MoveFileReplacing(temp.path() / L"missing", target),
            static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DeleteFileIfPresent(temp.path() / L"missing"), static_cast<unsigned long>(0));
  EXPECT_EQ(RemoveFolderTree(temp.path() / L"missing"), static_cast<unsigned long>(0));
  EXPECT_EQ(DeleteFileIfPresent(folder), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(MoveFileReplacing(fresh, folder), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RetryWhileFileHeld([] { return static_cast<unsigned long>(ERROR_ACCESS_DENIED); }),
            static_cast<unsigned long>(ERROR_ACCESS_DENIED));
  EXPECT_LT(MillisecondsSince(start), 200);
}

// Setup's own files may be read-only (a build copies the attribute from the
// SDK's files): they are deleted and replaced all the same, at once.
TEST(FileSystemTest, ReadOnlyFilesAreDeletedAndReplaced) {
  TempFolder temp;
  const fs::path file = temp.path() / L"corvane_runtime.dll";
  const fs::path fresh = temp.path() / L"corvane_runtime.dll.partial";
  const fs::path tree = temp.path() / L"workspace";
  const fs::path in_tree = tree / L"out" / L"Release" / L"corvane_runtime.dll";
  const struct {
    const char* name;
    fs::path read_only;
    std::function<unsigned long()> operation;
    std::function<void()> check;
  } cases[] = {
      {"a file deleted", file, [&] { return DeleteFileIfPresent(file); },
       [&] { EXPECT_FALSE(fs::exists(file)); }},
      {"a file replaced", file, [&] { return MoveFileReplacing(fresh, file); },
       [&] { EXPECT_EQ(ReadFileBytes(file), "new"); }},
      {"a folder tree deleted", in_tree, [&] { return RemoveFolderTree(tree); },
       [&] { EXPECT_FALSE(fs::exists(tree)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(file, "old");
    WriteFileBytes(fresh, "new");
    WriteFileBytes(in_tree, "dll");
    ASSERT_TRUE(SetFileAttributesW(c.read_only.c_str(), FILE_ATTRIBUTE_READONLY));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.operation(), static_cast<unsigned long>(ERROR_SUCCESS));
    EXPECT_LT(MillisecondsSince(start), 1000);
    c.check();
    SetFileAttributesW(c.read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// `tree` with a file of 5 bytes at its top, one of 7 bytes in a folder deeper
// than MAX_PATH, and an empty folder.
void WriteDeepTree(const fs::path& tree) {
  fs::path deep = tree;
  while (deep.native().size() < 320) deep /= L"a rather long folder name \u00e9";
  std::string error;
  ASSERT_TRUE(CreateFolderTree(deep, error)) << error;
  const std::pair<fs::path, std::string_view> files[] = {{tree / L"top.txt", "12345"},
                                                          {deep / L"bottom.txt", "1234567"}};
  for (const auto& [file, bytes] : files) {
    HANDLE handle = CreateFileW(ExtendedLengthPath(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(
        WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(handle);
  }
  fs::create_directories(tree / L"empty");
}

// The workspace can be deeper than MAX_PATH; it goes whole.
TEST(FileSystemTest, RemoveFolderTreeRemovesTreesOfAnyDepth) {
  TempFolder temp;
  const fs::path tree = temp.path() / L"tree";
  WriteDeepTree(tree);
  WriteFileBytes(temp.path() / L"beside.txt", "stays");
  EXPECT_EQ(RemoveFolderTree(tree), static_cast<unsigned long>(0));
  EXPECT_FALSE(IsFolderAt(tree));
  EXPECT_EQ(ReadFileBytes(temp.path() / L"beside.txt"), "stays");
}

// A folder's bytes are those of every file below it at any depth; a file's
// are its own; what is not there has none.
TEST(FileSystemTest, TreeBytesCountsEveryFileAtAnyDepth) {
  TempFolder temp;
  const fs::path tree = temp.path() / L"tree";
  WriteDeepTree(tree);
  WriteFileBytes(temp.path() / L"beside.txt", "not counted");

  EXPECT_EQ(TreeBytes(tree), 12u);
  EXPECT_EQ(TreeBytes(tree / L"top.txt"), 5u);
  EXPECT_EQ(TreeBytes(tree / L"empty"), 0u);
  EXPECT_EQ(TreeBytes(temp.path() / L"missing"), 0u);
}

// A short (8.3) spelling names the same folder as the long one, either way
// round and whether or not the inner part exists yet.
TEST(FileSystemTest, IsSameOrInsideSeesThroughShortNames) {
  TempFolder temp;
  const fs::path long_folder = temp.path() / L"brackenmoore_build_src";
  fs::create_directories(long_folder / L"existing child");
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetShortPathNameW(long_folder.c_str(), buffer, MAX_PATH);
  ASSERT_GT(length, 0u);
  const fs::path short_folder(std::wstring(buffer, length));
  if (short_folder == long_folder) GTEST_SKIP() << "this drive keeps no short names";
  ASSERT_NE(short_folder.filename(), long_folder.filename());

  std::wstring upper = long_folder.native();
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  const struct {
    const char* name;
    fs::path inner;
    fs::path outer;
    bool expected;
  } cases[] = {
      {"short is long", short_folder, long_folder, true},
      {"long is short", long_folder, short_folder, true},
      {"short with a slash at the end", fs::path(short_folder.native() + L"\\"), long_folder, true},
      {"other case", fs::path(upper), short_folder, true},
      {"existing child of short in long", short_folder / L"existing child", long_folder, true},
      {"new child of long in short", long_folder / L"data" / L"build", short_folder, true},
      {"new child of short in long", short_folder / L"data", long_folder, true},
      {"long not in its child", long_folder, short_folder / L"existing child", false},
      {"parent of short not in long", temp.path(), short_folder, false},
      {"a sibling sharing the name's start", fs::path(long_folder.native() + L"2"), short_folder,
       false},
      {"empty", fs::path(), short_folder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSameOrInside(c.inner, c.outer), c.expected)
        << fs::path(c.inner).string() << " in " << fs::path(c.outer).string();
  }
}

// Only another holder of the lock file means another run: a sharing
// violation, or the file still being deleted after its holder closed it.
// Anything else that keeps the file from opening is a failure of its own.
TEST(FileSystemTest, AFileLockIsHeldElsewhereOnlyWhileAnotherHolderHasIt) {
  TempFolder temp;
  enum class Setup { kLocked, kDeletePending, kFolder, kNoParent };
  const struct {
    const char* name;
    Setup setup;
    bool held_elsewhere;
    std::vector<DWORD> codes;  // the system message is one of these
  } cases[] = {
      {"held by another run", Setup::kLocked, true, {ERROR_SHARING_VIOLATION}},
      // Windows says "access denied" with the status STATUS_DELETE_PENDING;
      // Wine checks the sharing first.
      {"its holder closed it and it is being deleted", Setup::kDeletePending, true,
       {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}},
      {"a folder of that name", Setup::kFolder, false, {ERROR_ACCESS_DENIED}},
      {"its folder is missing", Setup::kNoParent, false, {ERROR_PATH_NOT_FOUND}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path lock_file = temp.path() / (std::string(c.name) + ".lock");
    HANDLE other = INVALID_HANDLE_VALUE;
    if (c.setup == Setup::kLocked) {
      FileLock first;
      std::string first_error;
      bool ignored = false;
      ASSERT_TRUE(AcquireFileLock(lock_file, first, first_error, ignored)) << first_error;
      other = first.handle.release();
    } else if (c.setup == Setup::kDeletePending) {
      other = CreateFileW(lock_file.c_str(), GENERIC_READ | DELETE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(other, INVALID_HANDLE_VALUE);
      FILE_DISPOSITION_INFO dispose{TRUE};
      ASSERT_TRUE(
          SetFileInformationByHandle(other, FileDispositionInfo, &dispose, sizeof(dispose)));
    } else if (c.setup == Setup::kFolder) {
      fs::create_directories(lock_file);
    } else {
      lock_file = temp.path() / L"missing" / L"workspace.lock";
    }

    FileLock lock;
    std::string error;
    bool held_elsewhere = !c.held_elsewhere;
    EXPECT_FALSE(AcquireFileLock(lock_file, lock, error, held_elsewhere));
    EXPECT_EQ(held_elsewhere, c.held_elsewhere);
    std::vector<std::string> messages;
    for (const DWORD code : c.codes) messages.push_back(SystemErrorMessage(code));
    EXPECT_NE(std::find(messages.begin(), messages.end(), error), messages.end()) << error;
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
}

}  // namespace
}  // namespace brackenmoore
