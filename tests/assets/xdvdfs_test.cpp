/*
 * Writes Xbox disc images into a temporary folder and checks how OpenXdvdfsIso picks a partition
 * and flattens its directory tables into a list of entries, and how those entries are then looked
 * up, read and hashed. WriteXdvdfsImage lays out a tree from a list of paths, while WriteRawImage
 * takes exact sectors, links and sizes, which the damaged tables and the limits need. A test
 * writes an image, opens it, checks ok, and only then looks at the entries. The traversal failures
 * tested share one message, so the image for a limit must be sound in other respects, or it would
 * pass for the wrong reason.
 */
#include "assets/xdvdfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "assets/sha256.h"
#include "assets/text_encoding.h"
#include "fixtures/temp_folder.h"
#include "fixtures/xdvdfs_image_builder.h"

namespace brackenmoore::assets {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageItem;
using fixtures::RawDirEntry;
using fixtures::RawImage;

constexpr std::uint8_t kDir = fixtures::kDirectoryAttribute;
constexpr std::uint32_t kMiB = 1024 * 1024;

// Keeps the order of image.entries, so comparing the result with a list also checks the walk
// order.
std::vector<std::string> Paths(const XdvdfsImage& image) {
  std::vector<std::string> paths;
  for (const XdvdfsEntry& entry : image.entries) paths.push_back(entry.path);
  return paths;
}

// Hashes the expected bytes straight from memory, giving the entry hash a reference value that
// involves no image reading.
std::string Sha256Hex(const std::string& data) {
  Sha256 hasher;
  hasher.Update(data.data(), data.size());
  return hasher.FinalizeHex();
}

// The same text is expected for a table past the image end, one that is too large and a used-up
// budget, so matching it does not tell these causes apart.
std::string TraverseError(const fs::path& iso) {
  return "Failed to traverse XDVDFS directory table in: " + PathToUtf8(iso);
}

class XdvdfsTest : public ::testing::Test {
 protected:
  fs::path Iso(const std::string& name = "game.iso") const { return temp_.path() / name; }

  // Uses the default name, so a second call in the same test writes to the same path; loops finish
  // with one image before writing the next. The check is EXPECT_TRUE because GoogleTest's ASSERT
  // macros need a function returning void, so a failed write is recorded and the test goes on.
  fs::path WriteRaw(const RawImage& raw) const {
    const fs::path iso = Iso();
    std::string error;
    EXPECT_TRUE(fixtures::WriteRawImage(iso, raw, &error)) << error;
    return iso;
  }

  // An image whose root table (sector 33) holds `root` and nothing else.
  fs::path WriteRootTable(const std::vector<RawDirEntry>& root, std::uint32_t root_size = 2048) {
    // root_sector keeps its default here, and the table has to sit at sector 33 to match it. A
    // test that puts the root elsewhere must set root_sector as well.
    RawImage raw;
    raw.root_size = root_size;
    raw.sectors = {{33, fixtures::EncodeDirectoryTable(root, root_size)}};
    return WriteRaw(raw);
  }

  // GoogleTest constructs a new fixture object for each test, so the tests do not share this
  // folder object even though they reuse file names.
  fixtures::TempFolder temp_;
};

TEST_F(XdvdfsTest, FindsEachPartitionKindAtItsOffsetAndReadsEmptyFolderTables) {
  struct Case {
    const char* label;
    std::uint64_t base;
  };
  const Case cases[] = {{"XGD2", fixtures::kXgd2Base},
                        {"XGD3", fixtures::kXgd3Base},
                        {"XGD1", fixtures::kXgd1Base},
                        {"RAW_XDVDFS", fixtures::kRawBase}};
  // "Data" and "Data/Nested" are not given as items of their own, yet they are expected as entries
  // because they are parents of listed paths.
  const std::vector<ImageItem> items = {
      {"Empty", true, {}, 0},
      {"Data/file.bin", false, "file contents", 0},
      {"Data/Nested/Empty Too", true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path iso = Iso(std::string(c.label) + ".iso");
    // Empty folders are written as a sector of 0xFF, as image tools do.
    ASSERT_TRUE(fixtures::WriteXdvdfsImage(iso, items, {c.base, '\xFF'}));

    const XdvdfsResult result = OpenXdvdfsIso(iso);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.image.partition_kind, c.label);
    EXPECT_EQ(result.image.base_offset, c.base);
    EXPECT_EQ(result.image.iso_path, iso);
    std::vector<std::string> paths = Paths(result.image);
    // The tree's link layout is left to the builder, so order is taken out of the comparison. The
    // sort is by byte value, which puts "Data/Nested" before "Data/file.bin".
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"Data", "Data/Nested", "Data/Nested/Empty Too",
                                               "Data/file.bin", "Empty"}));

    const XdvdfsEntry* file = result.image.FindFile("Data/file.bin");
    ASSERT_NE(file, nullptr);
    // Sectors count from the partition base, not from the start of the file. The sector is widened
    // to 64 bits before multiplying, since a 32-bit product would wrap from sector 2^21 on.
    EXPECT_EQ(result.image.FileOffset(*file), c.base + std::uint64_t{file->sector} * 2048);
    // The limit of 4 cuts the 13 bytes of "file contents" down to "file".
    const auto head = ReadXdvdfsEntryHead(result.image, *file, 4);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(std::string(head->begin(), head->end()), "file");
    // The function returns an optional, so this comparison also fails when no hash could be
    // computed.
    EXPECT_EQ(ComputeXdvdfsEntrySha256(result.image, *file), Sha256Hex("file contents"));
    // Each kind has its own file name, so without this the images would pile up in the folder
    // during the loop.
    fs::remove(iso);
  }
}

TEST_F(XdvdfsTest, FirstCandidateInProbeOrderWins) {
  struct Case {
    const char* name;
    std::uint64_t image_base;
    std::vector<std::uint64_t> extra_descriptors;
    const char* expected;
  };
  const Case cases[] = {
      {"XGD2 before XGD1", fixtures::kXgd1Base, {fixtures::kXgd2Base}, "XGD2"},
      {"XGD3 before XGD1 and RAW", fixtures::kXgd3Base, {fixtures::kXgd1Base, fixtures::kRawBase},
       "XGD3"},
      {"XGD1 before RAW", fixtures::kXgd1Base, {fixtures::kRawBase}, "XGD1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path iso = Iso();
    ASSERT_TRUE(fixtures::WriteXdvdfsImage(iso, {{"a.bin", false, "a", 0}}, {c.image_base}));
    // Only a descriptor is added at these bases, with zeros for its arguments, while the full tree
    // stays at image_base. In the first case the tree is at the XGD1 base, but the bare XGD2
    // descriptor must still win.
    for (std::uint64_t base : c.extra_descriptors) {
      ASSERT_TRUE(
          fixtures::WriteBytesAt(iso, base + 32 * 2048, fixtures::EncodeVolumeDescriptor(0, 0)));
    }
    const XdvdfsResult result = OpenXdvdfsIso(iso);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.image.partition_kind, c.expected);
  }
}

TEST_F(XdvdfsTest, OpenFailuresNameTheImage) {
  const fs::path missing = Iso("missing.iso");
  const fs::path folder = temp_.path() / "folder.iso";
  // A folder with an .iso name shows that the check looks at the file type, not just at whether
  // the path exists.
  fs::create_directory(folder);
  const fs::path small = Iso("small.iso");
  RawImage raw;
  // One byte less than 33 sectors of 2048 bytes (67584), so the size check must reject it.
  raw.file_size = 67583;
  ASSERT_TRUE(fixtures::WriteRawImage(small, raw));
  const fs::path no_magic = Iso("nomagic.iso");
  raw.write_descriptor = false;
  // Exactly the minimum size, so the image gets past the size check and fails in the search for a
  // descriptor. Leaving 67583 here would give the "too small" message instead.
  raw.file_size = 67584;
  ASSERT_TRUE(fixtures::WriteRawImage(no_magic, raw));

  struct Case {
    fs::path iso;
    std::string prefix;
  };
  const Case cases[] = {
      {missing, "ISO file does not exist or is not a regular file: "},
      {folder, "ISO file does not exist or is not a regular file: "},
      {small, "ISO file is too small to contain an XDVDFS header: "},
      {no_magic, "No valid Xbox 360 XDVDFS (MICROSOFT*XBOX*MEDIA) partition found in: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const XdvdfsResult result = OpenXdvdfsIso(c.iso);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.prefix + PathToUtf8(c.iso));
  }
}

TEST_F(XdvdfsTest, SmallestRawImageWithEmptyRootOpens) {
  // 33 sectors: the raw candidate's descriptor just fits.
  for (const auto& [sector, size] : {std::pair<std::uint32_t, std::uint32_t>{0, 2048}, {33, 0}}) {
    RawImage raw;
    // Either a zero sector or a zero size is enough to mean an empty root. In the second pair,
    // sector 33 starts at byte 67584, exactly the end of the file, and still opens because there
    // is nothing to read.
    raw.root_sector = sector;
    raw.root_size = size;
    const fs::path iso = WriteRaw(raw);
    ASSERT_EQ(fs::file_size(iso), 67584u);
    const XdvdfsResult result = OpenXdvdfsIso(iso);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.image.partition_kind, "RAW_XDVDFS");
    EXPECT_TRUE(result.image.entries.empty());
  }
}

// The first field of an entry is its byte offset in the table, but the two links after it count
// 4-byte units: left 8 leads to offset 32 (c), right 16 to offset 64 (t), and t's left 24 to
// offset 96 (p).
TEST_F(XdvdfsTest, WalksNodeThenRightThenLeftWithFolderContentsRightAfterTheFolder) {
  // m (folder) has left c and right t; t has left p. m's own table holds x
  // with right y.
  const std::vector<RawDirEntry> root = {
      {0, 8, 16, 40, 2048, kDir, "m"},
      {32, 0, 0, 50, 1, 0, "c"},
      {64, 24, 0xFFFF, 50, 1, 0, "t"},
      {96, 0xFFFF, 0xFFFF, 50, 1, 0, "p"},
  };
  // Here x links to y by right 4, which is byte offset 16.
  const std::vector<RawDirEntry> m_table = {
      {0, 0, 4, 50, 1, 0, "x"},
      {16, 0, 0, 50, 1, 0, "y"},
  };
  RawImage raw;
  raw.root_size = 2048;
  raw.sectors = {{33, fixtures::EncodeDirectoryTable(root, 2048)},
                 {40, fixtures::EncodeDirectoryTable(m_table, 2048)},
                 {50, "z"}};
  const XdvdfsResult result = OpenXdvdfsIso(WriteRaw(raw));
  ASSERT_TRUE(result.ok) << result.error;
  // m comes first, then its whole table (x, y), then the right branch (t and its left child p),
  // and the left branch c last. Callers that rely on entry order see this sequence, not an
  // alphabetical one.
  EXPECT_EQ(Paths(result.image), (std::vector<std::string>{"m", "m/x", "m/y", "t", "p", "c"}));
  EXPECT_TRUE(result.image.entries[0].is_dir);
  EXPECT_EQ(result.image.entries[0].sector, 40u);
  EXPECT_EQ(result.image.entries[0].size, 2048u);
  EXPECT_FALSE(result.image.entries[1].is_dir);
}

// Two outcomes are kept apart: a bad link, name or repeated table only drops that part of the
// walk, while a table that cannot be read in full fails the open, with no partial list accepted.
TEST_F(XdvdfsTest, MalformedTablesAreSkippedOrFailAsAWhole) {
  using Sectors = std::vector<std::pair<std::uint32_t, std::string>>;
  const auto table = [](const std::vector<RawDirEntry>& entries, std::size_t size = 2048) {
    return fixtures::EncodeDirectoryTable(entries, size);
  };
  // The name length is stored in a single byte, so 255 is the longest name an entry can have.
  const std::string long_name(255, 'n');
  struct Case {
    const char* name;
    std::vector<RawDirEntry> root;
    Sectors more;
    // No value: the open fails with the traverse message.
    std::optional<std::vector<std::string>> expected;
  };
  // Some numbers behind the cases: link 0x0200 is byte 2048, exactly the end of the table, and so
  // already outside it. The name at offset 2000 with a stated length of 255 would run to at least
  // 2255. The 0xFF slot at offset 32 also states 255, but that would fit in the table, so it has
  // to be recognised as an empty slot rather than dropped for its length.
  const std::vector<Case> cases = {
      {"link past the table end", {{0, 0x4000, 0x0200, 0, 0, 0, "a"}}, {}, {{"a"}}},
      {"links of 0 and 0xFFFF are none", {{0, 0xFFFF, 0, 0, 0, 0, "a"}}, {}, {{"a"}}},
      {"loop inside a table is walked once",
       {{0, 0, 8, 0, 0, 0, "a"}, {32, 16, 8, 0, 0, 0, "b"}, {64, 8, 8, 0, 0, 0, "c"}},
       {},
       {{"a", "b", "c"}}},
      {"dot entries are not listed but their links are followed",
       {{0, 0, 16, 33, 2048, kDir, "."}, {64, 32, 0, 33, 2048, kDir, ".."},
        {128, 0, 0, 0, 0, 0, "y"}},
       {},
       {{"y"}}},
      {"empty name is skipped but its links are followed",
       {{0, 0, 8, 0, 0, 0, ""}, {32, 0, 0, 0, 0, 0, "b"}},
       {},
       {{"b"}}},
      {"name running past the table end is skipped",
       {{0, 0, 500, 0, 0, 0, "a"}, {2000, 0, 0, 0, 0, 0, "", 255}},
       {},
       {{"a"}}},
      {"longest name is listed", {{0, 0, 0, 0, 0, 0, long_name}}, {}, {{long_name}}},
      {"0xFF slot is empty and its links are not followed",
       {{0, 0, 8, 0, 0, 0, "a"}, {32, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF, "", 0xFF}},
       {},
       {{"a"}}},
      {"zero-filled table lists nothing", {}, {{33, std::string(2048, '\0')}}, {{}}},
      {"folder with sector 0 or size 0 has nothing below it",
       {{0, 0, 8, 0, 2048, kDir, "s"}, {32, 0, 0, 40, 0, kDir, "z"}},
       {},
       {{"s", "z"}}},
      {"folder table past the image end fails the open",
       {{0, 0, 0, 40, 4096, kDir, "d"}},
       {{40, table({{0, 0, 0, 0, 0, 0, "x"}}, 2048)}},
       std::nullopt},
      {"folder looping back to the root table is listed once",
       {{0, 0, 8, 33, 2048, kDir, "loop"}, {32, 0, 0, 0, 0, 0, "f"}},
       {},
       {{"loop", "f"}}},
      {"folders sharing a table: only the first is walked",
       {{0, 0, 8, 40, 2048, kDir, "a"}, {32, 0, 0, 40, 2048, kDir, "b"}},
       {{40, table({{0, 0, 0, 0, 0, 0, "f"}})}},
       {{"a", "a/f", "b"}}},
      // Walked again per visit, these three would cost 3^32 table walks.
      {"several folders pointing back at their own table",
       {{0, 0, 8, 33, 2048, kDir, "x"}, {32, 0, 16, 33, 2048, kDir, "y"},
        {64, 0, 0, 33, 2048, kDir, "z"}},
       {},
       {{"x", "y", "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawImage raw;
    raw.root_size = 2048;
    raw.sectors = {{33, table(c.root)}};
    for (const auto& sector : c.more) {
      // Sector 33 already holds the encoded root, so a case that supplies this sector replaces the
      // root table instead of adding a second one. The zero-filled case depends on this.
      if (sector.first == 33) {
        raw.sectors[0] = sector;
      } else {
        raw.sectors.push_back(sector);
      }
    }
    const fs::path iso = WriteRaw(raw);
    const XdvdfsResult result = OpenXdvdfsIso(iso);
    if (c.expected) {
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(Paths(result.image), *c.expected);
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, TraverseError(iso));
    }
  }
}

TEST_F(XdvdfsTest, TablesAreReadThirtyTwoLevelsDeep) {
  // Folder k's table (sector 100 + k) holds folder k+1 and a file "f".
  constexpr int kLevels = 40;
  RawImage raw;
  raw.root_sector = 100;
  raw.root_size = 2048;
  // Writes 41 tables, well past the limit. The table of d33 does exist, at sector 133, so its
  // absence from the result comes from the depth limit and not from a missing table.
  for (int level = 0; level <= kLevels; ++level) {
    const std::uint32_t child = static_cast<std::uint32_t>(100 + level + 1);
    std::string name = "d";
    name += std::to_string(level + 1);
    raw.sectors.push_back(
        {100 + level, fixtures::EncodeDirectoryTable(
                          {{0, 0, 8, child, 2048, kDir, name}, {32, 0, 0, 0, 0, 0, "f"}}, 2048)});
  }
  const XdvdfsResult result = OpenXdvdfsIso(WriteRaw(raw));
  ASSERT_TRUE(result.ok) << result.error;

  // Each folder's contents follow it at once, so the folders come first,
  // then the files from the deepest table read back up to the root.
  std::vector<std::string> folders;
  // The root table and the 32 levels below it are read, 33 tables in all. The last of them lists
  // d33, so that folder appears as an entry but nothing inside it does.
  for (int level = 1; level <= 33; ++level) {
    folders.push_back((level > 1 ? folders.back() + "/d" : "d") + std::to_string(level));
  }
  std::vector<std::string> expected = folders;
  // One "f" per table read: level 32 gives the file inside d32 (folders[31]), and level 0 the one
  // in the root.
  for (int level = 32; level >= 0; --level) {
    expected.push_back(level == 0 ? "f" : folders[level - 1] + "/f");
  }
  EXPECT_EQ(Paths(result.image), expected);
}

TEST_F(XdvdfsTest, TableOfSixtyFourMebibytesIsReadAndOneByteMoreFails) {
  for (const std::uint32_t size : {64 * kMiB, 64 * kMiB + 1}) {
    SCOPED_TRACE(size);
    RawImage raw;
    raw.root_size = size;
    raw.sectors = {{33, fixtures::EncodeDirectoryTable({{0, 0, 0, 0, 0, 0, "a"}}, 2048)}};
    // The file ends exactly where the table ends, for both sizes. The larger table is therefore
    // fully inside the image, and its failure comes from the size limit rather than from the image
    // end.
    raw.file_size = 33ull * 2048 + size;
    const fs::path iso = WriteRaw(raw);
    const XdvdfsResult result = OpenXdvdfsIso(iso);
    if (size == 64 * kMiB) {
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(Paths(result.image), std::vector<std::string>{"a"});
    } else {
      EXPECT_EQ(result.error, TraverseError(iso));
    }
  }
}

TEST_F(XdvdfsTest, RootTablePastTheImageEndFails) {
  RawImage raw;
  // The root claims two sectors but only sector 33 is written. Its single entry lies in the part
  // that exists, yet the open must still fail.
  raw.root_size = 4096;
  raw.sectors = {{33, fixtures::EncodeDirectoryTable({{0, 0, 0, 0, 0, 0, "a"}}, 2048)}};
  const fs::path iso = WriteRaw(raw);
  EXPECT_EQ(OpenXdvdfsIso(iso).error, TraverseError(iso));
}

TEST_F(XdvdfsTest, ManyOverlappingLargeTablesExhaustTheIndexBudget) {
  // Every root entry is a folder with its own sector but a table reaching
  // 256 KiB, so the tables overlap: each read is cheap to store on disc but
  // costs the reader a full table.
  constexpr std::uint32_t kFolders = 16000;
  // 16000 tables of 256 KiB add up to 4000 MiB of reading, while each one is far below the 64 MiB
  // limit for a single table.
  constexpr std::uint32_t kTableSize = 0x40000;
  std::vector<RawDirEntry> root;
  for (std::uint32_t i = 0; i < kFolders; ++i) {
    // Entries are 16 bytes apart, which is 4 link units, and form one chain of right links ending
    // in 0. The highest link is 15999 * 4 = 63996, which still fits in 16 bits; more folders could
    // overflow it.
    const auto next = static_cast<std::uint16_t>(i + 1 < kFolders ? (i + 1) * 4 : 0);
    // The sector differs for each folder because a table that was already walked is not walked
    // again, and a shared sector would cost only one read.
    root.push_back({i * 16, 0, next, 1000 + i, kTableSize, kDir, "d"});
  }
  RawImage raw;
  raw.root_size = kTableSize;
  raw.sectors = {{33, fixtures::EncodeDirectoryTable(root, kTableSize)}};
  // The last folder's table starts at sector 16999, and this size leaves room for all 256 KiB of
  // it. No folder table runs past the image end, so that cannot be the cause of the failure.
  raw.file_size = (1000ull + kFolders) * 2048 + kTableSize;
  const fs::path iso = WriteRaw(raw);
  EXPECT_EQ(OpenXdvdfsIso(iso).error, TraverseError(iso));
}

TEST_F(XdvdfsTest, FindFileMatchesWholePathsOfFilesIgnoringAsciiCase) {
  const fs::path iso = Iso();
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(iso, {{"DEFAULT.XEX", false, "root", 0},
                                               {"Sub/default.xex", false, "nested", 0},
                                               {"Folder.xex", true, {}, 0}}));
  const XdvdfsResult result = OpenXdvdfsIso(iso);
  ASSERT_TRUE(result.ok) << result.error;
  const XdvdfsImage& image = result.image;

  const XdvdfsEntry* root_xex = image.FindFile("default.xex");
  ASSERT_NE(root_xex, nullptr);
  // The lookup ignores case, but the entry keeps the spelling stored in the image.
  EXPECT_EQ(root_xex->path, "DEFAULT.XEX");
  ASSERT_NE(image.FindFile("SUB/Default.Xex"), nullptr);
  EXPECT_EQ(image.FindFile("SUB/Default.Xex")->path, "Sub/default.xex");
  // The misses cover a leading or trailing slash, a backslash as separator, folders, and a name
  // that is only a prefix of a real one.
  for (const char* miss : {"/default.xex", "Sub\\default.xex", "folder.xex", "Sub", "default.xe",
                           "default.xex/"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(image.FindFile(miss), nullptr);
  }

  // The root "default.xex" is a folder and the only file of that name is nested, so a lookup that
  // accepted folders or compared just the last path component would wrongly find something.
  const fs::path nested_only = Iso("nested.iso");
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(nested_only, {{"Sub/default.xex", false, "x", 0},
                                                       {"default.xex", true, {}, 0}}));
  const XdvdfsResult nested = OpenXdvdfsIso(nested_only);
  ASSERT_TRUE(nested.ok) << nested.error;
  EXPECT_EQ(nested.image.FindFile("default.xex"), nullptr);
}

TEST_F(XdvdfsTest, EntryReadersHandleEmptyShortAndMissingData) {
  RawImage raw;
  raw.root_size = 2048;
  raw.sectors = {{33, fixtures::EncodeDirectoryTable({{0, 0, 8, 40, 0, 0, "empty"},
                                                       {32, 0, 16, 40, 5, 0, "five"},
                                                       {64, 0, 0, 40, 4096, 0, "short"}},
                                                      2048)},
                 {40, "12345"}};
  const fs::path iso = WriteRaw(raw);
  const XdvdfsResult result = OpenXdvdfsIso(iso);
  ASSERT_TRUE(result.ok) << result.error;
  const XdvdfsImage& image = result.image;

  // An entry of size 0 gives an empty buffer, not a missing value; no value is kept for failed
  // reads.
  const auto empty = ReadXdvdfsEntryHead(image, *image.FindFile("empty"), 16);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(ComputeXdvdfsEntrySha256(image, *image.FindFile("empty")), Sha256Hex(""));

  // The count is an upper limit: asking for 100 bytes of a 5-byte entry returns 5.
  const auto five = ReadXdvdfsEntryHead(image, *image.FindFile("five"), 100);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(std::string(five->begin(), five->end()), "12345");

  // Its data runs past the end of the image.
  EXPECT_FALSE(ReadXdvdfsEntryHead(image, *image.FindFile("short"), 4096).has_value());
  EXPECT_FALSE(ComputeXdvdfsEntrySha256(image, *image.FindFile("short")).has_value());
  // Only the bytes asked for need to exist. The entry claims 4096 bytes, but its first 4 are in
  // the image, so this read succeeds where the full one fails.
  ASSERT_TRUE(ReadXdvdfsEntryHead(image, *image.FindFile("short"), 4).has_value());

  // The opened image stays in memory, but its data is read from the file at each call, so the
  // readers must report failure once the file is gone.
  fs::remove(iso);
  EXPECT_FALSE(ReadXdvdfsEntryHead(image, *image.FindFile("five"), 1).has_value());
  EXPECT_FALSE(ComputeXdvdfsEntrySha256(image, *image.FindFile("five")).has_value());
}

TEST_F(XdvdfsTest, ReadsDataBeyondFourGibibytes) {
  // Real dual-layer images are 7-8 GB; positions must not wrap at 32 bits.
  const std::string data = "beyond the 4 GiB mark";
  constexpr std::uint32_t kFarSector = (1u << 21) + 7;  // 4 GiB / 2048 + 7
  // The second base adds a partition offset on top of the far sector, so the sum has to be 64-bit
  // as well as the product.
  for (const std::uint64_t base : {fixtures::kRawBase, fixtures::kXgd1Base}) {
    SCOPED_TRACE(base);
    RawImage raw;
    raw.base_offset = base;
    raw.root_size = 2048;
    raw.sectors = {
        {33, fixtures::EncodeDirectoryTable(
                 {{0, 0, 0, kFarSector, static_cast<std::uint32_t>(data.size()), 0, "far.bin"}},
                 2048)},
        {kFarSector, data}};
    const fs::path iso = WriteRaw(raw);
    const XdvdfsResult result = OpenXdvdfsIso(iso);
    ASSERT_TRUE(result.ok) << result.error;
    const XdvdfsEntry& far = result.image.entries.at(0);
    // Sector 2097159 starts at byte 4294981632 of the partition. Cut to 32 bits that would be
    // 14336, a position near the start, and the reads below would return the wrong bytes without
    // failing.
    EXPECT_GT(result.image.FileOffset(far), 0x100000000ull);
    const auto head = ReadXdvdfsEntryHead(result.image, far, 64);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(std::string(head->begin(), head->end()), data);
    EXPECT_EQ(ComputeXdvdfsEntrySha256(result.image, far), Sha256Hex(data));
    fs::remove(iso);
  }
}

TEST_F(XdvdfsTest, NameBytesAreKeptAsOnTheDisc) {
  // Byte 0xE9 followed by 0x01 is not valid UTF-8, and 0x01 is a control character. The name must
  // come back byte for byte, so code that shows a path or uses it as a file name has to do its own
  // conversion.
  const std::string name = "caf\xE9\x01?";
  const fs::path iso = WriteRootTable({{0, 0, 0, 0, 0, 0, name}});
  const XdvdfsResult result = OpenXdvdfsIso(iso);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Paths(result.image), std::vector<std::string>{name});
}

}  // namespace
}  // namespace brackenmoore::assets
