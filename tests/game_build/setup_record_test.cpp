/*
 * Checks that a list of made items survives being turned into text, stored on disk and read back.
 * The first two tests work on strings alone through SetupRecordText and ParseSetupRecord, while
 * the last goes through the record file with AddToSetupRecord, ReadSetupRecord and
 * WriteSetupRecord. Lists are compared whole, so a lost, extra or reordered item fails the test.
 */
#include "game_build/setup_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/temp_folder.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, so comparisons are byte for byte. A file that cannot
// be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Paths inside the folder are kept relative to it, so the record still holds
// after the folder moved; paths outside it and names stay as they are.
TEST(SetupRecordTest, ReadsBackWhatItWroteWhereverTheFolderMoved) {
  TempFolder temp;
  const fs::path folder = temp.path() / L"Zo\u00eb's games; 100%";
  const fs::path moved = temp.path() / L"moved";
  const std::vector<MadeItem> items = {
      {MadeKind::kFile, folder / L"build" / L"brackenmoore.exe"},
      {MadeKind::kTree, folder / L"game_data"},
      {MadeKind::kFolder, folder / L"cache"},
      {MadeKind::kShortcut, L"C:\\Users\\me\\Desktop\\BrackenmooreRecomp.lnk"},
      {MadeKind::kUserGame, folder / L"my game.iso"},
      {MadeKind::kUserSdk, L"D:\\sdk"},
      {MadeKind::kSystemTool, kLlvmName},
      {MadeKind::kUninstallEntry, L"BrackenmooreRecomp"},
  };
  const std::string text = SetupRecordText(folder, items);
  // The leading newline pins the match to the start of a line, below at least one earlier line.
  EXPECT_NE(text.find("\nfile build\\brackenmoore.exe\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nuser-sdk D:\\sdk\n"), std::string::npos) << text;
  EXPECT_EQ(ParseSetupRecord(folder, text), items);

  const std::vector<MadeItem> at_new_place = ParseSetupRecord(moved, text);
  ASSERT_EQ(at_new_place.size(), items.size());
  EXPECT_EQ(at_new_place[0].path, moved / L"build" / L"brackenmoore.exe");
  // Item 5 lies on another drive, so it keeps its absolute path while item 0 follows the folder.
  EXPECT_EQ(at_new_place[5].path, fs::path(L"D:\\sdk"));
}

TEST(SetupRecordTest, UnknownLinesAreSkippedAndCrLfIsRead) {
  const fs::path folder = L"C:\\data";
  // Of six lines two give items: the comment, the kind without a path, the unknown kind and the
  // blank line drop out. The last line counts without a line ending.
  const std::vector<MadeItem> items = ParseSetupRecord(
      folder, "# comment\r\nfile config.toml\r\nfolder\r\nerase C:\\Windows\r\n\r\ntree build");
  const std::vector<MadeItem> expected = {{MadeKind::kFile, folder / L"config.toml"},
                                          {MadeKind::kTree, folder / L"build"}};
  EXPECT_EQ(items, expected);
}

// Every run adds what it made; what is there already, in any spelling, is
// not added twice, and a record that would not change is not written.
TEST(SetupRecordTest, AddingKeepsEachItemOnce) {
  TempFolder temp;
  const fs::path folder = temp.path();
  std::string error;
  ASSERT_TRUE(AddToSetupRecord(folder, {{MadeKind::kFile, folder / L"setup.log"}}, error)) << error;
  // SETUP.LOG matches the stored setup.log despite its case, and the two build_src spellings merge
  // within one call, without the trailing backslash.
  ASSERT_TRUE(AddToSetupRecord(folder,
                               {{MadeKind::kFile, folder / L"SETUP.LOG"},
                                {MadeKind::kTree, folder / L"build_src\\"},
                                {MadeKind::kTree, folder / L"build_src"}},
                               error))
      << error;
  const std::vector<MadeItem> expected = {{MadeKind::kFile, folder / L"setup.log"},
                                          {MadeKind::kTree, folder / L"build_src"}};
  EXPECT_EQ(ReadSetupRecord(folder), expected);
  // Raw bytes are compared because parsed items could hide a repeated line.
  const std::string before = ReadFile(SetupRecordPath(folder));
  ASSERT_TRUE(AddToSetupRecord(folder, {{MadeKind::kFile, folder / L"setup.log"}}, error));
  EXPECT_EQ(ReadFile(SetupRecordPath(folder)), before);

  // An empty list removes the file, and a missing file reads as no items.
  ASSERT_TRUE(WriteSetupRecord(folder, {}, error)) << error;
  EXPECT_FALSE(fs::exists(SetupRecordPath(folder)));
  EXPECT_TRUE(ReadSetupRecord(folder).empty());
}

}  // namespace
}  // namespace brackenmoore
