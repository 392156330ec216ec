/*
 * Exercises the extraction of an XDVDFS image: which files are written, under which names, what
 * progress is reported, and what is left behind after a failure or a killed process. The fixture
 * builds an image from items or raw directory entries, opens it, and extracts it to "out" while
 * recording the progress calls. Helpers list what lies on the disk and what an item list should
 * give, so tests can compare whole trees. The last test ends a child process in the middle of an
 * extraction, then has the parent inspect the remains and resume.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "assets/xdvdfs.h"
#include "assets/byte_size.h"
#include "assets/text_encoding.h"
#include "fixtures/small_drive.h"
#include "fixtures/temp_folder.h"
#include "fixtures/xdvdfs_image_builder.h"

namespace brackenmoore::assets {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageItem;
using fixtures::RawDirEntry;
using fixtures::RawImage;

// (files done, files total, bytes done, bytes total, current) of one progress call.
using ProgressCall =
    std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t, std::string>;

// A missing file reads as an empty string, so a match with empty contents does not show that the
// file exists. The list of files has to be checked as well.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Does not create folders; the parent must exist already.
void WriteFile(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// Every regular file below `root`, as "/"-joined relative paths, sorted.
std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> files;
  // An extraction may fail before it creates the folder, and then there are simply no files.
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

// Every file and folder below `root` ("/"-joined, folders with a trailing
// "/"), sorted: stray files and folders show up here.
std::set<std::string> TreeBelow(const fs::path& root) {
  std::set<std::string> tree;
  // A missing root throws here, unlike in FilesBelow.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string relative = PathToUtf8(fs::relative(item.path(), root));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    tree.insert(item.is_directory() ? relative + "/" : relative);
  }
  return tree;
}

// What extracting `items` gives: every file outside "$SystemUpdate/" and the
// folders that hold them (an empty folder on the disc is not created).
std::set<std::string> ExpectedTree(const std::vector<ImageItem>& items) {
  std::set<std::string> tree;
  for (const ImageItem& item : items) {
    // The slash is part of the prefix, so a root file that is itself called "$SystemUpdate" is
    // still expected.
    if (item.is_dir || AsciiStartsWithIgnoreCase(item.path, "$SystemUpdate/")) continue;
    tree.insert(item.path);
    // Adds each parent folder: "Data/Nested/big.bin" gives "Data/" and "Data/Nested/". The set
    // drops the repeats.
    for (std::size_t slash = item.path.find('/'); slash != std::string::npos;
         slash = item.path.find('/', slash + 1)) {
      tree.insert(item.path.substr(0, slash + 1));
    }
  }
  return tree;
}

// Compares the names first, stray and missing ones included, and then the contents file by file.
void ExpectExtracted(const fs::path& root, const std::vector<ImageItem>& items) {
  EXPECT_EQ(TreeBelow(root), ExpectedTree(items));
  for (const ImageItem& item : items) {
    if (item.is_dir || AsciiStartsWithIgnoreCase(item.path, "$SystemUpdate/")) continue;
    SCOPED_TRACE(item.path);
    // EXPECT_EQ would print both contents on a mismatch, and these can be megabytes long.
    EXPECT_TRUE(ReadFile(root / Utf8ToPath(item.path)) == fixtures::ItemContents(item));
  }
}

// Files below `root` that this process still holds open (on Linux also ones
// already deleted; Windows deletes no file while a handle to it is open).
std::vector<std::string> OpenFilesBelow(const fs::path& root) {
  std::vector<std::string> open;
#ifdef _WIN32
  // Nobody may open a file exclusively while a handle to it is open.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    // A share mode of 0 asks for exclusive access, which fails as long as another handle is open.
    const HANDLE file = CreateFileW(item.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    } else if (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED) {
      // A file already marked for deletion answers with ERROR_ACCESS_DENIED while a handle keeps
      // it alive, so both codes count as open.
      open.push_back(PathToUtf8(item.path()));
    }
  }
#else
  // The trailing slash keeps a sibling folder whose name merely starts the same from matching.
  const std::string prefix = root.string() + "/";
  for (const auto& item : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is a link to what the descriptor refers to. For a deleted file the system adds a
    // note at the end of the target, which a prefix comparison does not mind. The error code
    // covers a descriptor that is closed before its link is read.
    const std::string target = fs::read_symlink(item.path(), ec).string();
    if (!ec && target.compare(0, prefix.size(), prefix) == 0) open.push_back(target);
  }
#endif
  return open;
}

// Disc paths of the files an extraction writes, in the order it writes them.
std::vector<std::string> TargetOrder(const XdvdfsImage& image) {
  std::vector<std::string> order;
  for (const XdvdfsEntry& entry : image.entries) {
    if (!entry.is_dir && !AsciiStartsWithIgnoreCase(entry.path, "$SystemUpdate/")) {
      order.push_back(entry.path);
    }
  }
  return order;
}

// Holds the image, the output folder and the recorded progress of one test.
class XdvdfsExtractTest : public ::testing::Test {
 protected:
  // The result refers to the image by path and extraction opens that file again, so it must stay
  // in place. A second call in the same test writes to the same path.
  XdvdfsImage Open(const std::vector<ImageItem>& items) {
    const fs::path iso = temp_.path() / "game.iso";
    std::string error;
    EXPECT_TRUE(fixtures::WriteXdvdfsImage(iso, items, {}, &error)) << error;
    XdvdfsResult result = OpenXdvdfsIso(iso);
    EXPECT_TRUE(result.ok) << result.error;
    return result.image;
  }

  // Builds an image from hand-made directory entries, for names and duplicates an item list cannot
  // describe. The table goes into sector 33 and the data into sector 40, so the entries passed in
  // have to point to sector 40.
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

  // Clears the record first, so calls_ describes the latest run only. The current name is copied
  // into a string of its own, which keeps it valid after the callback returns.
  bool Extract(const XdvdfsImage& image, bool xex_only, std::string& error) {
    calls_.clear();
    return ExtractXdvdfsIso(image, dest(), xex_only, error, [this](const ExtractProgress& p) {
      calls_.emplace_back(p.files_done, p.files_total, p.bytes_done, p.bytes_total,
                          std::string(p.current));
    });
  }

  // Not created by the fixture; the extraction has to do that itself.
  fs::path dest() const { return temp_.path() / "out"; }

  fixtures::TempFolder temp_;
  std::vector<ProgressCall> calls_;
};

TEST_F(XdvdfsExtractTest, WritesTheWholeTreeExceptSystemUpdate) {
  // The three system update folders differ only in case and must all be left out. The last item is
  // a plain root file with the folder's name and must be written.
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
  // These are the positions of the four items that should exist after the run.
  for (std::size_t i : {0, 1, 2, 7}) {
    SCOPED_TRACE(items[i].path);
    EXPECT_EQ(ReadFile(dest() / items[i].path), fixtures::ItemContents(items[i]));
  }

  // One call as each target starts, in walk order, one more after each full
  // copy buffer of a target that needs more, then "done".
  const std::uint64_t total_bytes = 9 + (5 * 1024 * 1024 + 3) + 24;
  // The total is 9 bytes for default.xex, 5 MiB + 3 for big.bin, 0 for the empty file and 24 for
  // the root file. Skipped update files appear in neither the byte total nor the file total of 4.
  std::vector<ProgressCall> expected;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  for (const XdvdfsEntry& entry : image.entries) {
    if (entry.is_dir || AsciiStartsWithIgnoreCase(entry.path, "$SystemUpdate/")) continue;
    expected.emplace_back(files, 4, bytes, total_bytes, entry.path);
    // Only big.bin is longer than one buffer, and it ends within the second, so one extra call is
    // enough. A file of exactly one buffer would get none.
    if (entry.size > kExtractCopyBufferSize) {
      expected.emplace_back(files, 4, bytes + kExtractCopyBufferSize, total_bytes, entry.path);
    }
    bytes += entry.size;
    ++files;
  }
  expected.emplace_back(4, 4, total_bytes, total_bytes, "done");
  EXPECT_EQ(calls_, expected);
}

TEST_F(XdvdfsExtractTest, XexOnlyWritesTheRootFileWithTheCaseOnTheDisc) {
  // The root file must be found although its case differs from "default.xex", and the nested file
  // of that name must not be taken for it.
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
  // The totals cover the selected file alone, here 9 bytes, not the whole disc.
  EXPECT_EQ(calls_, (std::vector<ProgressCall>{{0, 1, 0, 9, "DEFAULT.XEX"}, {1, 1, 9, 9, "done"}}));
}

// Disc names that would land on one file: the first in walk order keeps it,
// the later ones are left out and listed, and nothing is overwritten.
TEST_F(XdvdfsExtractTest, NamesThatLandOnOneFileKeepTheFirst) {
  // The pairs collide in three ways: by the case of the file name, by the case of a folder, and
  // because "a?b.txt" is rendered as "a%3Fb.txt", which is also the real name of another file.
  const XdvdfsImage image = Open({{"Readme.txt", false, "mixed case", 0},
                                  {"README.TXT", false, "upper case", 0},
                                  {"a?b.txt", false, "escaped", 0},
                                  {"a%3Fb.txt", false, "real percent", 0},
                                  {"Data/x.bin", false, "x", 0},
                                  {"DATA/X.BIN", false, "X", 0}});
  // The builder's walk order decides which of a pair comes first.
  std::vector<std::string> walk;
  for (const XdvdfsEntry& entry : image.entries) walk.push_back(entry.path);
  // The expectations below rest on this order, so the test stops here if the builder ever changes
  // it.
  ASSERT_EQ(walk, (std::vector<std::string>{"DATA", "DATA/X.BIN", "README.TXT", "Readme.txt",
                                            "a?b.txt", "Data", "Data/x.bin", "a%3Fb.txt"}));

  std::vector<std::string> kept;
  for (const XdvdfsOutput& output : XdvdfsExtractionOutputs(image, false)) {
    kept.push_back(output.entry->path);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"DATA/X.BIN", "README.TXT", "a?b.txt"}));
  EXPECT_EQ(XdvdfsDuplicateOutputs(image, false),
            (std::vector<std::string>{"Readme.txt", "Data/x.bin", "a%3Fb.txt"}));
  // With only default.xex wanted, none of these files is a target, so none can be a duplicate.
  EXPECT_TRUE(XdvdfsDuplicateOutputs(image, true).empty());

  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;
  EXPECT_EQ(FilesBelow(dest()),
            (std::vector<std::string>{"DATA/X.BIN", "README.TXT", "a%3Fb.txt"}));
  EXPECT_EQ(ReadFile(dest() / "DATA" / "X.BIN"), "X");
  EXPECT_EQ(ReadFile(dest() / "README.TXT"), "upper case");
  EXPECT_EQ(ReadFile(dest() / "a%3Fb.txt"), "escaped");
  // Each file fits in one buffer and gets a single call; the last call is "done". Files left out
  // are not reported.
  EXPECT_EQ(calls_.size(), kept.size() + 1);
}

// A drive that fills up: the message says so, and how much is left, whether
// the system refuses a large write or the last buffered bytes of a small
// file when it is closed.
TEST_F(XdvdfsExtractTest, AFullDiskIsSaidWithWhatIsLeft) {
  // Both cases need more than the 16 KiB left free: one file of 256 KiB, or 40 files of 1,000
  // bytes. The small ones can sit in the stream's buffer, so their failure may only show on
  // closing.
  const struct {
    const char* name;
    std::vector<ImageItem> items;
  } cases[] = {
      {"a large file", {{"Movies/intro.bik", false, std::string(256 * 1024, 'm'), 0}}},
      {"many small files",
       [] {
         std::vector<ImageItem> items;
         for (int i = 0; i < 40; ++i) {
           items.push_back({"Packages/p" + std::to_string(i) + ".xxx", false, std::string(1000, 'p'), 0});
         }
         return items;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::SmallDrive drive;
    BM_REQUIRE_SMALL_DRIVE(drive);
    // The image lies in the fixture's folder and not on the small drive, so it takes none of the
    // space being measured.
    const XdvdfsImage image = Open(c.items);
    ASSERT_TRUE(drive.LeaveFree(16 * 1024));
    std::string error;
    EXPECT_FALSE(ExtractXdvdfsIso(image, drive.folder() / "game", false, error));
    // Only the folder is compared, because the file at which the space runs out is not fixed.
    const std::string prefix = "Write failed while extracting " + PathToUtf8(drive.folder() / "game");
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // The free space is read after the run and must print the same as in the message, so nothing
    // else may write to the drive in between.
    const std::string suffix = ": the disk is full (" + ByteSizeText(drive.FreeBytes()) + " free)";
    // Guards the next line: with a shorter message the unsigned subtraction would wrap and substr
    // would throw.
    ASSERT_GE(error.size(), suffix.size()) << error;
    EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix) << error;
  }
}

// An empty selection is no error. The destination is still created, and the only progress call is
// "done" with zero totals.
TEST_F(XdvdfsExtractTest, XexOnlyWithoutRootXexWritesNothingAndSucceeds) {
  const XdvdfsImage image = Open({{"Sub/default.xex", false, "XEX2", 0}});
  std::string error;
  ASSERT_TRUE(Extract(image, true, error)) << error;
  EXPECT_TRUE(fs::is_directory(dest()));
  EXPECT_TRUE(FilesBelow(dest()).empty());
  EXPECT_EQ(calls_, (std::vector<ProgressCall>{{0, 0, 0, 0, "done"}}));
}

TEST_F(XdvdfsExtractTest, UnsafePathsAreNeitherWrittenNorCounted) {
  // Names holding "/" put other components into the disc path.
  const std::vector<std::string> names = {"../escape.bin", "a/../../b.bin", "back\\slash.bin",
                                          "c:colon.bin",   "dots/...",      "CON",
                                          "nul.txt",       "sub/COM1.log",  ". ./x",
                                          "ok.bin",        "sub/fine.bin"};
  std::vector<RawDirEntry> root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Links count in units of four bytes: the second entry lies at byte 64, so its link is 16. The
    // last entry has link 0, which ends the chain.
    const auto next = static_cast<std::uint16_t>(i + 1 < names.size() ? (i + 1) * 16 : 0);
    root.emplace_back(static_cast<std::uint32_t>(i * 64), 0, next, 40, 4, 0, names[i]);
  }
  const XdvdfsImage image = OpenRawRoot(root, "data");
  // Opening the image keeps the bad names. They are turned away at extraction, so this makes sure
  // they got that far.
  ASSERT_EQ(image.entries.size(), names.size());

  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;
  EXPECT_EQ(FilesBelow(dest()), (std::vector<std::string>{"ok.bin", "sub/fine.bin"}));
  // Two files of four bytes each make a total of 8. The refused names do not show up in the
  // counts, so the run still ends with all files done.
  EXPECT_EQ(calls_,
            (std::vector<ProgressCall>{
                {0, 2, 0, 8, "ok.bin"}, {1, 2, 4, 8, "sub/fine.bin"}, {2, 2, 8, 8, "done"}}));
  // "../escape.bin" and "a/../../b.bin" would both land next to the output folder, in the
  // fixture's own one.
  EXPECT_FALSE(fs::exists(temp_.path() / "escape.bin"));
  EXPECT_FALSE(fs::exists(temp_.path() / "b.bin"));
}

TEST_F(XdvdfsExtractTest, AFileTheDiscNamesTwiceIsWrittenOnceFromItsFirstEntry) {
  // Ignoring ASCII case, as Windows does, so every platform writes one file.
  std::vector<RawDirEntry> root;
  // The three entries differ in size and sector, so the contents tell which one was used. The
  // first takes 4 bytes from sector 40, which cuts "first" to "firs".
  root.emplace_back(0, 0, 16, 40, 4, 0, "dup.bin");
  root.emplace_back(64, 0, 32, 41, 2, 0, "DUP.bin");
  root.emplace_back(128, 0, 0, 41, 1, 0, "dup.bin");
  RawImage raw;
  raw.root_size = 2048;
  raw.sectors = {{33, fixtures::EncodeDirectoryTable(root, 2048)}, {40, "first"}, {41, "second"}};
  const fs::path iso = temp_.path() / "twice.iso";
  ASSERT_TRUE(fixtures::WriteRawImage(iso, raw));
  const XdvdfsResult opened = OpenXdvdfsIso(iso);
  ASSERT_TRUE(opened.ok) << opened.error;
  ASSERT_EQ(opened.image.entries.size(), 3u);

  std::string error;
  ASSERT_TRUE(Extract(opened.image, false, error)) << error;
  EXPECT_EQ(FilesBelow(dest()), std::vector<std::string>{"dup.bin"});
  EXPECT_EQ(ReadFile(dest() / "dup.bin"), "firs");
  EXPECT_EQ(calls_, (std::vector<ProgressCall>{{0, 1, 0, 4, "dup.bin"}, {1, 1, 4, 4, "done"}}));
}

TEST_F(XdvdfsExtractTest, ResumeSkipsFilesOfTheDiscSizeAndRewritesOthers) {
  // The contents have known lengths, so the changes below can match a size or miss it on purpose.
  const std::vector<ImageItem> items = {{"a.bin", false, "alpha contents", 0},
                                        {"b.bin", false, "bravo contents", 0},
                                        {"dir/c.bin", false, "charlie", 0}};
  const XdvdfsImage image = Open(items);
  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;
  // Copied because the next Extract clears the record.
  const std::vector<ProgressCall> first_calls = calls_;

  WriteFile(dest() / "a.bin", "ALPHA CONTENTS");   // same size: kept as it is
  WriteFile(dest() / "b.bin", "bravo");            // shorter: written again
  // A file longer than on the disc is written again as well and must not keep its old tail.
  WriteFile(dest() / "dir" / "c.bin", "charlie, longer");

  ASSERT_TRUE(Extract(image, false, error)) << error;
  EXPECT_EQ(ReadFile(dest() / "a.bin"), "ALPHA CONTENTS");
  EXPECT_EQ(ReadFile(dest() / "b.bin"), "bravo contents");
  EXPECT_EQ(ReadFile(dest() / "dir" / "c.bin"), "charlie");
  // A skipped file counts as done with its full size, so a resumed run reports the same progress
  // as the first.
  EXPECT_EQ(calls_, first_calls);
}

TEST_F(XdvdfsExtractTest, DataPastTheImageEndFailsAfterWritingWhatWasThere) {
  const XdvdfsImage image = Open({{"small.bin", false, "small", 0},
                                  {"big.bin", false, {}, 5 * 1024 * 1024}});
  const XdvdfsEntry* big = image.FindFile("big.bin");
  ASSERT_NE(big, nullptr);
  // Cut the image half a MiB into the second copy chunk of big.bin.
  const std::uint64_t kept = 4 * 1024 * 1024 + 512 * 1024;
  // The cut is measured from where the data of big.bin starts in the image file, so it falls
  // inside that file wherever the builder placed it.
  fs::resize_file(image.iso_path, image.FileOffset(*big) + kept);

  std::string error;
  EXPECT_FALSE(Extract(image, false, error));
  EXPECT_EQ(error, "Unexpected EOF while extracting big.bin");
  // The bytes read before the end are kept under the final name. The file is 4.5 MiB instead of 5,
  // so a later run sees a size that differs from the disc and writes it again.
  EXPECT_TRUE(ReadFile(dest() / "big.bin") == fixtures::PatternBytes("big.bin", 0, kept));
  EXPECT_NE(std::get<4>(calls_.back()), "done");
}

// Each case puts something in the way at another step: the destination, a parent folder or the
// output file itself.
TEST_F(XdvdfsExtractTest, FailuresStopWithTheirMessage) {
  const XdvdfsImage image = Open({{"dir/file.bin", false, "contents", 0}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Only a prefix is compared, since the system's own error text can follow and differs between
    // platforms.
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
    // Removes what the previous case left, whether that is a file or a folder.
    fs::remove_all(dest());
    c.arrange();
    std::string error;
    EXPECT_FALSE(Extract(image, false, error));
    EXPECT_EQ(error.substr(0, c.expected_prefix().size()), c.expected_prefix());
    // A failure before the first file gives no calls at all, so the list may be empty.
    EXPECT_TRUE(calls_.empty() || std::get<4>(calls_.back()) != "done");
  }

  // Only the path changes and the entries stay, which shows that extraction opens the image file
  // anew.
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
  // A percent sign is escaped only in a component that needs escaping anyway: "tab\there|50%" ends
  // in "%25", while "100% sure" stays as it is. No value is expected for components made of dots
  // and spaces, for device names with or without a suffix, and for paths with no component.
  // "COM10" and "console.log" merely resemble device names and pass.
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
  // The first name may be kept or escaped depending on the code page, while the second holds a
  // character Windows forbids.
  const std::vector<std::string> names = {"bad\xFF.bin", "ask?.bin"};
  std::vector<RawDirEntry> root;
  root.emplace_back(0, 0, 16, 40, 4, 0, names[0]);
  root.emplace_back(64, 0, 0, 40, 4, 0, names[1]);
  const XdvdfsImage image = OpenRawRoot(root, "data");
  std::string error;
  ASSERT_TRUE(Extract(image, false, error)) << error;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Asks for the rendered name instead of spelling it out, because it differs between platforms.
    const std::optional<fs::path> relative = XdvdfsOutputRelativePath(name);
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(ReadFile(dest() / *relative), "data");
  }
  // Both entries share the same data, so the count shows that they became two separate files.
  EXPECT_EQ(FilesBelow(dest()).size(), 2u);
}

TEST_F(XdvdfsExtractTest, EveryPartitionLayoutGivesTheSameFiles) {
  std::vector<ImageItem> items =
      fixtures::GameTreeItems({.packages = 24, .movies = 2, .localization_files = 3});
  // Adds what the game tree may lack: a file that needs a second buffer, an empty file, an empty
  // folder and a system update file.
  items.push_back({"BrackenmooreGame/Movies/Long.bik", false, {}, kExtractCopyBufferSize + 5});
  items.push_back({"BrackenmooreGame/empty.bin", false, "", 0});
  items.push_back({"BrackenmooreGame/Empty Folder", true, {}, 0});
  items.push_back({"$SystemUpdate/su20076000_00000000", false, "update", 0});

  const std::uint64_t bases[] = {fixtures::kXgd2Base, fixtures::kXgd3Base, fixtures::kXgd1Base,
                                 fixtures::kRawBase};
  for (const std::uint64_t base : bases) {
    SCOPED_TRACE(base);
    const fs::path iso = temp_.path() / "layout.iso";
    std::string error;
    ASSERT_TRUE(fixtures::WriteXdvdfsImage(iso, items, {.base_offset = base}, &error)) << error;
    const XdvdfsResult opened = OpenXdvdfsIso(iso);
    ASSERT_TRUE(opened.ok) << opened.error;
    // Makes sure the layout was recognized where it was written, and not found at another base.
    ASSERT_EQ(opened.image.base_offset, base);

    // Without this, files from the previous layout would have the right sizes and be skipped, and
    // the new image would hardly be read.
    fs::remove_all(dest());
    ASSERT_TRUE(Extract(opened.image, false, error)) << error;
    ExpectExtracted(dest(), items);
  }
}

// Replaces the step that closes files with one that fails for two chosen outputs, then checks the
// message, the files left behind and the state of the threads.
TEST_F(XdvdfsExtractTest, AFailedCloseStopsTheRunAtTheEarliestSuchFileAndLeavesNothingOpen) {
  std::vector<ImageItem> items;
  for (int i = 0; i < 60; ++i) {
    // The sizes run from 1,000 to 3,183 bytes and are all different, so contents that end up in
    // the wrong file are noticed.
    const std::uint64_t size = 1000 + 37 * i;
    items.push_back({"Data/f" + std::to_string(100 + i) + ".bin", false, {}, size});
  }
  const XdvdfsImage image = Open(items);
  const std::vector<std::string> order = TargetOrder(image);
  ASSERT_EQ(order.size(), items.size());
  // Two files fail to close; the earlier one takes its time, so the later one
  // fails first, and the extracting thread runs into the queue limit meanwhile.
  const fs::path first_failing = (dest() / Utf8ToPath(order[4])).make_preferred();
  // The native separators are needed for the error text, which is compared as a string below.
  const fs::path second_failing = (dest() / Utf8ToPath(order[5])).make_preferred();
  // Atomic because the step is called from the closing threads.
  std::atomic<int> closes{0};
  const CloseFileStep close = [&](std::ofstream& stream, const fs::path& output) {
    ++closes;
    if (output == first_failing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return false;  // gives up without closing the stream
    }
    // Fails at once and also leaves the stream open, so the extraction has to close it.
    if (output == second_failing) return false;
    return FlushAndClose(stream, output);
  };

  std::string error;
  EXPECT_FALSE(ExtractXdvdfsIso(image, dest(), false, error, {}, close));
  // The error names the file that is earlier on the disc, although the later one failed first.
  EXPECT_EQ(error, "Write failed while extracting " + PathToUtf8(first_failing));
  EXPECT_EQ(OpenFilesBelow(dest()), std::vector<std::string>());
  const int closes_at_return = closes.load();
  // The two files that failed are gone, whatever they held; the others are
  // complete; the run stopped well before the end.
  const std::set<std::string> tree = TreeBelow(dest());
  EXPECT_EQ(tree.count(order[4]) + tree.count(order[5]), 0u);
  EXPECT_EQ(tree.count(order.back()), 0u);
  // What remains must be complete, because a resumed run skips any file of the right size.
  for (const std::string& file : tree) {
    if (file.back() == '/') continue;
    const auto item = std::find_if(items.begin(), items.end(),
                                   [&](const ImageItem& i) { return i.path == file; });
    ASSERT_NE(item, items.end()) << file;
    EXPECT_TRUE(ReadFile(dest() / Utf8ToPath(file)) == fixtures::ItemContents(*item)) << file;
  }
  // The terms allow for the folder "Data/", the six files up to the second failing one, a full
  // queue, one file in each closing thread and one just being written.
  EXPECT_LE(tree.size(), 1 + 6 + kExtractMaxQueuedFiles + kExtractCloserThreads + 1);
  // A thread still running after the return would have time to close another file and raise the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(closes.load(), closes_at_return);  // nothing is still at work

  // The second run uses the normal close step and fills in what is missing around the files
  // already there.
  ASSERT_TRUE(Extract(image, false, error)) << error;
  ExpectExtracted(dest(), items);
}

// --- An extraction killed part-way, then resumed ------------------------------

constexpr int kKilledExitCode = 57;

// One moment at which to end the process, with the name that goes into the test name and the
// environment variable.
struct KillPoint {
  const char* name;
  // Whether the extracting process ends at this progress call.
  std::function<bool(const ExtractProgress&)> now;
};

// Prints the name, since GoogleTest would otherwise show the raw bytes of the struct.
void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

class XdvdfsExtractKillTest : public ::testing::TestWithParam<KillPoint> {};

// The process that gets killed is the death test's child, which runs this
// body again from the start (the "threadsafe" style, the only one on
// Windows): everything before EXPECT_EXIT is repeatable, and the child finds
// the parent's folder through the environment.
TEST_P(XdvdfsExtractKillTest, LeavesNoFileOfFullSizeUnlessCompleteAndResumesToTheSameFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string variable = std::string("BM_EXTRACT_KILL_DIR_") + GetParam().name;
  // A value here means that this is the child; the parent has not set the variable yet.
  const char* inherited = std::getenv(variable.c_str());
  // The parent's folder, and the variable naming it for the child, both
  // gone when the parent is done.
  struct ParentFolder {
    // The body runs after all members are built, so the folder already exists when its path is
    // published.
    explicit ParentFolder(std::string variable) : variable(std::move(variable)) {
      SetVariable(PathToUtf8(folder.path()));
    }
    // The destructor body runs before the members go, so the variable is cleared before its folder
    // object is destroyed.
    ~ParentFolder() { SetVariable(""); }
    void SetVariable(const std::string& value) const {
#ifdef _WIN32
      _putenv_s(variable.c_str(), value.c_str());  // "" removes it
#else
      if (value.empty()) {
        unsetenv(variable.c_str());
      } else {
        setenv(variable.c_str(), value.c_str(), 1);
      }
#endif
    }
    std::string variable;
    fixtures::TempFolder folder{"bm-extract-kill-"};
  };
  // Stays empty in the child, which therefore neither makes a folder of its own nor cleans up the
  // parent's.
  std::optional<ParentFolder> parent;
  if (!inherited) parent.emplace(variable);
  const fs::path work = parent ? parent->folder.path() : Utf8ToPath(inherited);

  std::vector<ImageItem> items = fixtures::GameTreeItems({.packages = 0, .movies = 0});
  for (int i = 0; i < 40; ++i) {
    // Sizes are scattered but the same in both processes: 0 for the first file, 7,919 for the
    // second, and 2,947 for i = 13, where the product passes 100,000.
    const std::uint64_t size = (i * 7919) % 100000;
    items.push_back({"Data/s" + std::to_string(100 + i) + ".bin", false, {}, size});
  }
  // Needs more than one buffer, which gives it the second progress call that one kill point waits
  // for.
  items.push_back({"Movies/big.bik", false, {}, kExtractCopyBufferSize + 7});
  const fs::path iso = work / "game.iso";
  std::string error;
  // The child writes the image again at the same path. Equal items give both processes the same
  // contents to work from.
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(iso, items, {}, &error)) << error;
  const XdvdfsResult opened = OpenXdvdfsIso(iso);
  ASSERT_TRUE(opened.ok) << opened.error;
  const fs::path out = work / "out";

  // The block runs in the child only. If the kill point never comes, the child leaves with code 0
  // and the expectation fails.
  EXPECT_EXIT(
      {
        std::string child_error;
        const auto now = GetParam().now;
        ExtractXdvdfsIso(opened.image, out, false, child_error, [&](const ExtractProgress& p) {
          // Like a kill: no destructors, nothing flushed, the closing threads
          // stop wherever they are.
          if (now(p)) std::_Exit(kKilledExitCode);
        });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kKilledExitCode), "");
  // Only the process that made the folder goes on to check it.
  if (!parent) return;

  // A file with its final name and the disc size is complete; and the kill
  // came before the end.
  std::size_t complete = 0;
  for (const ImageItem& item : items) {
    const fs::path file = out / Utf8ToPath(item.path);
    // With an error code, a file the child never reached counts as incomplete instead of throwing.
    std::error_code ec;
    // A missing or shorter file is allowed after a kill. A file of full size has to be right,
    // since resuming will not write it again.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != ItemContents(item).size()) {
      continue;
    }
    EXPECT_TRUE(ReadFile(file) == fixtures::ItemContents(item)) << item.path;
    ++complete;
  }
  EXPECT_LT(complete, items.size());

  // Resumes over the remains without cleaning up. The comparison covers the whole tree, so
  // leftovers of the killed run would show as well.
  ASSERT_TRUE(ExtractXdvdfsIso(opened.image, out, false, error)) << error;
  ExpectExtracted(out, items);
}

// The points cover a file being copied, finished files that may still wait to be closed, and the
// very end of the run.
INSTANTIATE_TEST_SUITE_P(
    KillPoints, XdvdfsExtractKillTest,
    ::testing::Values(KillPoint{"HalfWayThroughALargeFile",
                                [calls = 0](const ExtractProgress& p) mutable {
                                  // The first call for this file comes as it starts, the second
                                  // after its first full buffer, so the kill falls between its two
                                  // parts.
                                  return p.current == "Movies/big.bik" && ++calls == 2;
                                }},
                      KillPoint{"WithSmallFilesWaitingToBeClosed",
                                [](const ExtractProgress& p) { return p.files_done == 30; }},
                      KillPoint{"AsTheLastFileStarts",
                                [](const ExtractProgress& p) {
                                  // True as the last target starts. The "done" call does not
                                  // match, as both counts are equal by then.
                                  return p.files_done + 1 == p.files_total;
                                }}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brackenmoore::assets
