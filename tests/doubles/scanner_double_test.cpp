// The scanner stand-in really holds fresh files: a rename right after the
// write fails while it reads, as on a machine with a virus scanner, and the
// program's waiting rename gets through.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/temp_folder.h"
#include "doubles/scanner_double_runner.h"
#include "platform/file_system.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ScannerDoubleTest, APlainRenameOfAFreshFileFailsAndAWaitingOneSucceeds) {
  TempFolder temp;
  ScannerDouble scanner({temp.path()});
  ASSERT_TRUE(scanner.running());

  // In the folder watched, and in folders made after the watch began, down
  // to any depth.
  for (const fs::path& folder :
       {temp.path(), temp.path() / L"new", temp.path() / L"new" / L"deeper" / L"still"}) {
    SCOPED_TRACE(folder.string());
    fs::create_directories(folder);
    const fs::path fresh = folder / L"brackenmoore.exe.partial";
    const fs::path target = folder / L"brackenmoore.exe";
    WriteBytes(fresh, std::string(4 << 20, 'x'));
    ASSERT_TRUE(scanner.WaitUntilHeld(fresh, 3000));

    EXPECT_FALSE(MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(fresh.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    EXPECT_EQ(MoveFileReplacing(fresh, target), 0ul);
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_FALSE(fs::exists(fresh));
  }
}

}  // namespace
}  // namespace brackenmoore
