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
#include "assets/xdvdfs.h"
#include "fixtures/xdvdfs_image_builder.h"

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
  } cases[] = {{"image replaced", true}, {"folder's default.xex replaced", false}};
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
    EXPECT_EQ(error.rfind("Failed to extract default.xex: default.xex changed after it was "
                          "validated (SHA-256 ",
                          0),
              0u)
        << error;
    EXPECT_FALSE(fs::exists(folder / L"default.xex"));
  }
}

}  // namespace
}  // namespace brackenmoore
