
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assets/xdvdfs.h"
#include "assets/text_encoding.h"
#include "fixtures/temp_folder.h"
#include "fixtures/xdvdfs_image_builder.h"

namespace brackenmoore::assets {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageItem;
using fixtures::RawDirEntry;
using fixtures::RawImage;

using ProgressCall = std::tuple<std::size_t, std::size_t, std::string>;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// Every regular file below `root`, as "/"-joined relative paths, sorted.
std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    std::string relative = PathToUtf8(fs::relative(item.path(), root));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    files.push_back(relative);
  }
  std::sort(files.begin(), files.end());
  return files;
}

class XdvdfsExtractTest : public ::testing::Test {
 protected:
  XdvdfsImage Open(const std::vector<ImageItem>& items) {
    const fs::path iso = temp_.path() / "game.iso";
    std::string error;
    EXPECT_TRUE(fixtures::WriteXdvdfsImage(iso, items, {}, &error)) << error;
    XdvdfsResult result = OpenXdvdfsIso(iso);
    EXPECT_TRUE(result.ok) << result.error;
    return result.image;
  }

  XdvdfsImage OpenRawRoot(const std::vector<RawDirEntry>& root, const std::string& data) {
    RawImage raw;
    raw.root_size = 2048;
    raw.sectors = {{33, fixtures::EncodeDirectoryTable(root, 2048)}, {40, data}};
    const fs::path iso = temp_.path() / "raw.iso";
    EXPECT_TRUE(fixtures::WriteRawImage(iso, raw));
    XdvdfsResult result = OpenXdvdfsIso(iso);
    EXPECT_TRUE(result.ok) << result.error;
    return result.image;
  }

  bool Extract(const XdvdfsImage& image, bool xex_only, std::string& error) {
    calls_.clear();
    return ExtractXdvdfsIso(image, dest(), xex_only, error,
                            [this](std::size_t done, std::size_t total, std::string_view item) {
                              calls_.emplace_back(done, total, std::string(item));
                            });
  }

  fs::path dest() const { return temp_.path() / "out"; }

  fixtures::TempFolder temp_;
  std::vector<ProgressCall> calls_;
};

TEST_F(XdvdfsExtractTest, WritesTheWholeTreeExceptSystemUpdate) {
  const std::vector<ImageItem> items = {
      {"default.xex", false, "XEX2 body", 0},
      {"Data/Nested/big.bin", false, {}, 5 * 1024 * 1024 + 3},
      {"Data/empty.bin", false, "", 0},
      {"Empty Folder", true, {}, 0},
      {"$SysTemUpdate/su20076000_00000000", false, "update", 0},
      {"$SYSTEMUPDATE/other.bin", false, "update", 0},
      {"$systemupdate/Deep/x.bin", false, "update", 0},
      {"$SystemUpdate", false, "a root file of that name", 0},
  };
  const XdvdfsImage image = Open(items);
  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;

  EXPECT_EQ(FilesBelow(dest()), (std::vector<std::string>{"$SystemUpdate", "Data/Nested/big.bin",
                                                          "Data/empty.bin", "default.xex"}));
  for (std::size_t i : {0, 1, 2, 7}) {
    SCOPED_TRACE(items[i].path);
    EXPECT_EQ(ReadFile(dest() / items[i].path), fixtures::ItemContents(items[i]));
  }

  // One call per target in walk order, then "done".
  std::vector<ProgressCall> expected;
  for (const XdvdfsEntry& entry : image.entries) {
    if (!entry.is_dir && !AsciiStartsWithIgnoreCase(entry.path, "$SystemUpdate/")) {
      expected.emplace_back(expected.size(), 4, entry.path);
    }
  }
  expected.emplace_back(4, 4, "done");
  EXPECT_EQ(calls_, expected);
}

TEST_F(XdvdfsExtractTest, XexOnlyWritesTheRootFileWithTheCaseOnTheDisc) {
  const XdvdfsImage image = Open({{"DEFAULT.XEX", false, "XEX2 root", 0},
                                  {"Sub/default.xex", false, "XEX2 nested", 0},
                                  {"other.bin", false, "other", 0}});
  std::string error;
  ASSERT_TRUE(Extract(image, true, error)) << error;
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dest())) {
    names.push_back(PathToUtf8(item.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"DEFAULT.XEX"});
  EXPECT_EQ(ReadFile(dest() / "DEFAULT.XEX"), "XEX2 root");
  EXPECT_EQ(calls_, (std::vector<ProgressCall>{{0, 1, "DEFAULT.XEX"}, {1, 1, "done"}}));
}

// Disc names that would land on one file: the first in walk order keeps it,
// the later ones are left out and listed, and nothing is overwritten.
TEST_F(XdvdfsExtractTest, NamesThatLandOnOneFileKeepTheFirst) {
  const XdvdfsImage image = Open({{"Readme.txt", false, "mixed case", 0},
                                  {"README.TXT", false, "upper case", 0},
                                  {"a?b.txt", false, "escaped", 0},
                                  {"a%3Fb.txt", false, "real percent", 0},
                                  {"Data/x.bin", false, "x", 0},
                                  {"DATA/X.BIN", false, "X", 0}});
  // Which of a pair comes first is the walk order's choice.
  std::vector<std::string> kept;
  std::vector<std::string> left_out;
  std::vector<std::pair<std::string, std::string>> seen;  // folded name, disc path
  for (const XdvdfsEntry& entry : image.entries) {
    if (entry.is_dir) continue;
    std::string folded = PathToUtf8(*XdvdfsOutputRelativePath(entry.path));
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool taken = std::any_of(seen.begin(), seen.end(),
                                   [&](const auto& pair) { return pair.first == folded; });
    (taken ? left_out : kept).push_back(entry.path);
    seen.emplace_back(folded, entry.path);
  }
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(XdvdfsDuplicateOutputs(image, false), left_out);
  EXPECT_TRUE(XdvdfsDuplicateOutputs(image, true).empty());

  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;
  const std::map<std::string, std::string> contents = {
      {"Readme.txt", "mixed case"}, {"README.TXT", "upper case"}, {"a?b.txt", "escaped"},
      {"a%3Fb.txt", "real percent"}, {"Data/x.bin", "x"},        {"DATA/X.BIN", "X"}};
  for (const std::string& disc_path : kept) {
    SCOPED_TRACE(disc_path);
    EXPECT_EQ(ReadFile(dest() / *XdvdfsOutputRelativePath(disc_path)), contents.at(disc_path));
  }
  EXPECT_EQ(calls_.size(), kept.size() + 1);
}

TEST_F(XdvdfsExtractTest, XexOnlyWithoutRootXexWritesNothingAndSucceeds) {
  const XdvdfsImage image = Open({{"Sub/default.xex", false, "XEX2", 0}});
  std::string error;
  ASSERT_TRUE(Extract(image, true, error)) << error;
  EXPECT_TRUE(fs::is_directory(dest()));
  EXPECT_TRUE(FilesBelow(dest()).empty());
  EXPECT_EQ(calls_, (std::vector<ProgressCall>{{0, 0, "done"}}));
}

TEST_F(XdvdfsExtractTest, UnsafePathsAreNeitherWrittenNorCounted) {
  // Names holding "/" put other components into the disc path.
  const std::vector<std::string> names = {"../escape.bin", "a/../../b.bin", "back\\slash.bin",
                                          "c:colon.bin",   "dots/...",      "CON",
                                          "nul.txt",       "sub/COM1.log",  ". ./x",
                                          "ok.bin",        "sub/fine.bin"};
  std::vector<RawDirEntry> root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto next = static_cast<std::uint16_t>(i + 1 < names.size() ? (i + 1) * 16 : 0);
    root.emplace_back(static_cast<std::uint32_t>(i * 64), 0, next, 40, 4, 0, names[i]);
  }
  const XdvdfsImage image = OpenRawRoot(root, "data");
  ASSERT_EQ(image.entries.size(), names.size());

  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;
  EXPECT_EQ(FilesBelow(dest()), (std::vector<std::string>{"ok.bin", "sub/fine.bin"}));
  EXPECT_EQ(calls_, (std::vector<ProgressCall>{{0, 2, "ok.bin"}, {1, 2, "sub/fine.bin"}, {2, 2, "done"}}));
  EXPECT_FALSE(fs::exists(temp_.path() / "escape.bin"));
  EXPECT_FALSE(fs::exists(temp_.path() / "b.bin"));
}

TEST_F(XdvdfsExtractTest, ResumeSkipsFilesOfTheDiscSizeAndRewritesOthers) {
  const std::vector<ImageItem> items = {{"a.bin", false, "alpha contents", 0},
                                        {"b.bin", false, "bravo contents", 0},
                                        {"dir/c.bin", false, "charlie", 0}};
  const XdvdfsImage image = Open(items);
  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;
  const std::vector<ProgressCall> first_calls = calls_;

  WriteFile(dest() / "a.bin", "ALPHA CONTENTS");   // same size: kept as it is
  WriteFile(dest() / "b.bin", "bravo");            // shorter: written again
  WriteFile(dest() / "dir" / "c.bin", "charlie, longer");

  ASSERT_TRUE(Extract(image, false, error)) << error;
  EXPECT_EQ(ReadFile(dest() / "a.bin"), "ALPHA CONTENTS");
  EXPECT_EQ(ReadFile(dest() / "b.bin"), "bravo contents");
  EXPECT_EQ(ReadFile(dest() / "dir" / "c.bin"), "charlie");
  EXPECT_EQ(calls_, first_calls);
}

TEST_F(XdvdfsExtractTest, DataPastTheImageEndFailsAfterWritingWhatWasThere) {
  const XdvdfsImage image = Open({{"small.bin", false, "small", 0},
                                  {"big.bin", false, {}, 5 * 1024 * 1024}});
  const XdvdfsEntry* big = image.FindFile("big.bin");
  ASSERT_NE(big, nullptr);
  // Cut the image half a MiB into the second copy chunk of big.bin.
  const std::uint64_t kept = 4 * 1024 * 1024 + 512 * 1024;
  fs::resize_file(image.iso_path, image.FileOffset(*big) + kept);

  std::string error;
  EXPECT_FALSE(Extract(image, false, error));
  EXPECT_EQ(error, "Unexpected EOF while extracting big.bin");
  EXPECT_EQ(ReadFile(dest() / "big.bin"), fixtures::PatternBytes("big.bin", 0, kept));
  EXPECT_NE(std::get<2>(calls_.back()), "done");
}

TEST_F(XdvdfsExtractTest, FailuresStopWithTheirMessage) {
  const XdvdfsImage image = Open({{"dir/file.bin", false, "contents", 0}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> expected_prefix;
  };
  const Case cases[] = {
      {"destination is a file", [&] { WriteFile(dest(), "x"); },
       [&] { return "Failed to create extraction directory " + PathToUtf8(dest()) + ": "; }},
      {"parent folder is a file",
       [&] {
         fs::create_directories(dest());
         WriteFile(dest() / "dir", "x");
       },
       [&] { return "Failed to create directory for " + PathToUtf8(dest() / "dir" / "file.bin") + ": "; }},
      {"output is a folder", [&] { fs::create_directories(dest() / "dir" / "file.bin"); },
       [&] { return "Failed to open output file for writing: " + PathToUtf8(dest() / "dir" / "file.bin"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    c.arrange();
    std::string error;
    EXPECT_FALSE(Extract(image, false, error));
    EXPECT_EQ(error.substr(0, c.expected_prefix().size()), c.expected_prefix());
    EXPECT_TRUE(calls_.empty() || std::get<2>(calls_.back()) != "done");
  }

  XdvdfsImage moved = image;
  moved.iso_path = temp_.path() / "gone.iso";
  std::string error;
  EXPECT_FALSE(Extract(moved, false, error));
  EXPECT_EQ(error, "Failed to open ISO for extraction: " + PathToUtf8(moved.iso_path));
}

TEST_F(XdvdfsExtractTest, OutputNamesRenderUnusableBytesAsHex) {
  // What a component becomes where the code page holds it as it is.
  const auto native = [](std::string_view name) -> std::optional<fs::path> {
    return NarrowToPath(name);
  };
  struct Case {
    std::string disc_path;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"Data/file.bin", fs::path("Data") / "file.bin"},
      {"a//b", fs::path("a") / "b"},
      {"what?.txt", fs::path("what%3F.txt")},
      {std::string("nul\0byte", 8), fs::path("nul%00byte")},
      {"tab\there|50%", fs::path("tab%09here%7C50%25")},
      {"100% sure", fs::path("100% sure")},
      {"bad\xFF", native("bad\xFF") ? native("bad\xFF") : fs::path("bad%FF")},
      {"caf\xC3\xA9", native("caf\xC3\xA9") ? native("caf\xC3\xA9") : fs::path("caf%C3%A9")},
      {"COM10", fs::path("COM10")},
      {"console.log", fs::path("console.log")},
      {"a/..", std::nullopt},
      {"./a", std::nullopt},
      {"a/...", std::nullopt},
      {".. /a", std::nullopt},
      {"aux", std::nullopt},
      {"Lpt9.txt", std::nullopt},
      {"CONOUT$", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disc_path);
    EXPECT_EQ(XdvdfsOutputRelativePath(c.disc_path), c.expected);
  }
}

TEST_F(XdvdfsExtractTest, NamesTheCodePageCannotHoldAreExtractedUnderTheirRendering) {
  const std::vector<std::string> names = {"bad\xFF.bin", "ask?.bin"};
  std::vector<RawDirEntry> root;
  root.emplace_back(0, 0, 16, 40, 4, 0, names[0]);
  root.emplace_back(64, 0, 0, 40, 4, 0, names[1]);
  const XdvdfsImage image = OpenRawRoot(root, "data");
  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::optional<fs::path> relative = XdvdfsOutputRelativePath(name);
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(ReadFile(dest() / *relative), "data");
  }
  EXPECT_EQ(FilesBelow(dest()).size(), 2u);
}

}  // namespace
}  // namespace brackenmoore::assets
