/*
 * Builds small SDK folder trees in a temporary folder and checks which of them the root test
 * accepts and which the search finds. The root test judges one folder, while the search also tries
 * its direct subfolders but goes no deeper. The files hold a few placeholder bytes, since the
 * layout is what is under test.
 */
#include "build/sdk_acquisition.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/temp_folder.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

void MakeSdk(const fs::path& root, bool with_package = true) {
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "corvane.exe") << "MZ";
  if (with_package) {
    fs::create_directories(root / "lib" / "cmake" / "corvane");
    std::ofstream(root / "lib" / "cmake" / "corvane" / "corvaneConfig.cmake") << "# corvane";
  }
}

TEST(SdkAcquisitionTest, FindsTheRootDirectlyOrOneLevelDown) {
  TempFolder temp;
  const fs::path direct = temp.path() / "direct";
  MakeSdk(direct);
  const fs::path nested = temp.path() / "nested";
  // These neighbours make the search step past a folder and a file that are not SDK roots.
  fs::create_directories(nested / "a-file-first");
  std::ofstream(nested / "readme.txt") << "x";
  MakeSdk(nested / "corvane-sdk-0.12.0-win-amd64");
  const fs::path two_down = temp.path() / "two";
  MakeSdk(two_down / "a" / "b");
  const fs::path no_package = temp.path() / "no-package";
  MakeSdk(no_package, false);
  const fs::path exe_is_folder = temp.path() / "folder-exe";
  MakeSdk(exe_is_folder);
  // A folder takes over the program's name, so a check that the path merely exists would not be
  // enough to reject this tree.
  fs::remove(exe_is_folder / "bin" / "corvane.exe");
  fs::create_directories(exe_is_folder / "bin" / "corvane.exe");

  EXPECT_TRUE(IsCorvaneSdkRoot(direct));
  EXPECT_EQ(FindCorvaneSdkRoot(direct), direct);
  EXPECT_FALSE(IsCorvaneSdkRoot(nested));
  EXPECT_EQ(FindCorvaneSdkRoot(nested), nested / "corvane-sdk-0.12.0-win-amd64");
  EXPECT_EQ(FindCorvaneSdkRoot(two_down), std::nullopt);
  EXPECT_FALSE(IsCorvaneSdkRoot(no_package));
  EXPECT_EQ(FindCorvaneSdkRoot(no_package), std::nullopt);
  EXPECT_FALSE(IsCorvaneSdkRoot(exe_is_folder));
  EXPECT_EQ(FindCorvaneSdkRoot(temp.path() / "missing"), std::nullopt);
  EXPECT_FALSE(IsCorvaneSdkRoot(fs::path()));
  EXPECT_EQ(FindCorvaneSdkRoot(fs::path()), std::nullopt);
}

}  // namespace
}  // namespace brackenmoore
