#include "platform/file_system.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
