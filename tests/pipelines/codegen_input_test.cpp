// The default.xex that reaches the build and the game is the one validation
// hashed, or the job stops.

#include "pipelines/codegen_input.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/temp_folder.h"
#include "assets/asset_manager.h"
#include "assets/sha256.h"
#include "assets/text_encoding.h"
#include "assets/xdvdfs.h"
#include "fixtures/xdvdfs_image_builder.h"
#include "platform/system_error_text.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sha256Of(const std::string& bytes) {
  assets::Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.FinalizeHex();
}

// A second root entry that differs from "default.xex" only in case, holding
// something else entirely.
std::vector<fixtures::ImageItem> TreeWithTwoXexEntries() {
  std::vector<fixtures::ImageItem> items = fixtures::GameTreeItems();
  items.push_back({"DEFAULT.XEX", false, "MZEVIL" + std::string(7996, 'e'), 0});
  return items;
}

TEST(CodegenInputTest, TheValidatedEntryIsWrittenWhateverElseTheDiscHolds) {
  TempFolder temp;
  const fs::path image = temp.path() / L"two xex.iso";
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(image, TreeWithTwoXexEntries()));
  const assets::ValidationReport report = assets::ValidateGameSource(image);
  const fs::path folder = temp.path() / L"codegen";
  std::string error;
  // The builder puts the real one first in walk order, so it is the one judged.
  ASSERT_TRUE(report.valid);
  ASSERT_TRUE(PlaceXexForCodegen(report, folder, error)) << error;
  const std::string written = ReadFile(folder / L"default.xex");
  EXPECT_EQ(Sha256Of(written), report.xex_sha256);
  EXPECT_EQ(written.substr(0, 4), "XEX2");
  EXPECT_FALSE(fs::exists(folder / L"default.xex.partial"));
}

TEST(CodegenInputTest, GameFilesChangedAfterValidationStopTheJob) {
  TempFolder temp;
  fixtures::GameTreeOptions other;
  other.xex_size = 5000;
  const struct {
    const char* name;
    bool image;
    const char* prefix;
  } cases[] = {{"image replaced", true, "Failed to extract default.xex: "},
               {"folder's default.xex replaced", false, "Failed to copy default.xex for codegen: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = temp.path() / (c.image ? L"game.iso" : L"game folder");
    const fs::path folder = temp.path() / L"codegen" / (c.image ? L"image" : L"folder");
    if (c.image) {
      ASSERT_TRUE(fixtures::WriteXdvdfsImage(source, fixtures::GameTreeItems()));
    } else {
      ASSERT_TRUE(fixtures::WriteItemsToFolder(source, fixtures::GameTreeItems()));
    }
    const assets::ValidationReport report = assets::ValidateGameSource(source);
    ASSERT_TRUE(report.valid);
    // Another revision arrives between validation and extraction.
    if (c.image) {
      ASSERT_TRUE(fixtures::WriteXdvdfsImage(source, fixtures::GameTreeItems(other)));
    } else {
      fs::remove_all(source);
      ASSERT_TRUE(fixtures::WriteItemsToFolder(source, fixtures::GameTreeItems(other)));
    }
    std::string error;
    EXPECT_FALSE(PlaceXexForCodegen(report, folder, error));
    EXPECT_EQ(error.rfind(std::string(c.prefix) +
                              "default.xex changed after it was validated (SHA-256 ",
                          0),
              0u)
        << error;
    EXPECT_FALSE(fs::exists(folder / L"default.xex"));
  }
}

// A folder's default.xex that cannot be read when it is copied: the system
// says why.
TEST(CodegenInputTest, AFolderXexThatCannotBeReadIsNamedWithTheSystemsWords) {
  TempFolder temp;
  const fs::path source = temp.path() / L"game folder";
  ASSERT_TRUE(fixtures::WriteItemsToFolder(source, fixtures::GameTreeItems()));
  const assets::ValidationReport report = assets::ValidateGameSource(source);
  ASSERT_TRUE(report.valid);
  HANDLE held = CreateFileW((source / L"default.xex").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string error;
  EXPECT_FALSE(PlaceXexForCodegen(report, temp.path() / L"codegen", error));
  CloseHandle(held);
  EXPECT_EQ(error, "Failed to copy default.xex for codegen: " +
                       SystemErrorMessage(ERROR_SHARING_VIOLATION));
}

// Only a lock that another run holds reads as another run; anything else in
// the way is named with the system's words.
TEST(CodegenInputTest, TheWorkspaceLockTellsAnotherRunFromAFailure) {
  TempFolder temp;
  const fs::path workspace = temp.path() / L"brackenmoore_build_src";
  const fs::path lock_file = temp.path() / L"brackenmoore_build_src.lock";
  FileLock first;
  std::string error;
  ASSERT_TRUE(LockWorkspace(workspace, first, error)) << error;
  FileLock second;
  EXPECT_FALSE(LockWorkspace(workspace, second, error));
  EXPECT_EQ(error, "Another BrackenmooreRecomp Setup run is building in " +
                       assets::PathToUtf8(workspace) +
                       "; wait until it has finished and try again.");
  first.handle.reset();

  fs::create_directories(lock_file);  // a folder where the lock file goes
  EXPECT_FALSE(LockWorkspace(workspace, second, error));
  EXPECT_EQ(error, "Failed to lock the build workspace " + assets::PathToUtf8(lock_file) + ": " +
                       SystemErrorMessage(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace brackenmoore
