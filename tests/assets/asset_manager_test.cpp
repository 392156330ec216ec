/*
 * Feeds made-up game trees to the source validation and compares the reports it returns.
 * GameTreeItems describes a tree as a list of items, the fixture writes that list as a disc image
 * or as a folder, and ValidateGameSource or ValidateIsoFile examines the result. XexDigest
 * computes the expected checksum from the same list, so it does not depend on how the tree was
 * stored. Error lists are compared whole, which makes both the wording and the order of the
 * messages part of what is tested. Images and folders differ in a few limits and messages, so each
 * has its own table.
 */
#include "assets/asset_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "assets/sha256.h"
#include "assets/text_encoding.h"
#include "fixtures/temp_folder.h"
#include "fixtures/xdvdfs_image_builder.h"

namespace brackenmoore::assets {
namespace {

namespace fs = std::filesystem;
using fixtures::GameTreeItems;
using fixtures::GameTreeOptions;
using fixtures::ImageItem;

using Strings = std::vector<std::string>;

const char kNoMovies[] = "No Bink movies (.bik) found under BrackenmooreGame/Movies/.";

// The digest is part of the message, so a test that expects this warning also checks which digest
// was reported.
std::string UnrecognizedWarning(const std::string& digest) {
  return "default.xex SHA-256 (" + digest +
         ") does not match a known retail checksum (e.g. PAL/JP/different revision). Structure "
         "looks valid, continuing with warning.";
}

// Hashes the contents the item list stands for, without reading back the written image or folder.
// The path must match exactly: a list with only DEFAULT.XEX or Sub/default.xex gives an empty
// string.
std::string XexDigest(const std::vector<ImageItem>& items) {
  for (const ImageItem& item : items) {
    if (item.path == "default.xex") {
      Sha256 hasher;
      const std::string contents = fixtures::ItemContents(item);
      hasher.Update(contents.data(), contents.size());
      return hasher.FinalizeHex();
    }
  }
  return {};
}

// Parent folders are created and an existing file is replaced. The stream closes when the function
// returns, so validation called afterwards sees the complete contents. Binary mode keeps the bytes
// exactly as given.
void WriteFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

class AssetManagerTest : public ::testing::Test {
 protected:
  // The name may contain a folder, as in holder/GAME.ISO. A failed write is reported but the path
  // is still returned, so the caller goes on and its own checks fail too.
  fs::path WriteIso(const std::vector<ImageItem>& items, const std::string& name = "game.iso") {
    const fs::path iso = temp_.path() / name;
    std::string error;
    EXPECT_TRUE(fixtures::WriteXdvdfsImage(iso, items, {}, &error)) << error;
    return iso;
  }

  // Files already in the folder are not removed first. Tests that write several different trees
  // must therefore give each its own name.
  fs::path WriteFolder(const std::vector<ImageItem>& items, const std::string& name = "game") {
    const fs::path folder = temp_.path() / name;
    fs::create_directories(folder);
    std::string error;
    EXPECT_TRUE(fixtures::WriteItemsToFolder(folder, items, &error)) << error;
    return folder;
  }

  fixtures::TempFolder temp_;
};

TEST_F(AssetManagerTest, ValidImageIsHashedStraightFromTheImage) {
  const std::vector<ImageItem> items = GameTreeItems({.xex_size = 64 * 1024, .movies = 2});
  const fs::path iso = WriteIso(items);
  const std::string digest = XexDigest(items);

  // No table is passed, so the built-in one applies. The generated executable matches no real
  // edition, which gives a warning but leaves the source valid.
  const ValidationReport report = ValidateGameSource(iso);
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.source_kind, SourceKind::kIsoFile);
  EXPECT_EQ(report.resolved_source, iso);
  EXPECT_EQ(report.xex_sha256, digest);
  EXPECT_EQ(report.checksum_status, ChecksumStatus::kUnrecognizedBuild);
  EXPECT_EQ(report.cooked_package_count, 100u);
  EXPECT_EQ(report.movie_count, 2u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.warnings, Strings{UnrecognizedWarning(digest)});

  // The first row does not match, so the search has to go on to the second. A match also removes
  // the warning, leaving the list empty.
  const KnownXexHash known[] = {{"0000", "Other"}, {digest, "Test Edition"}};
  const ValidationReport verified = ValidateGameSource(iso, known);
  EXPECT_TRUE(verified.valid);
  EXPECT_EQ(verified.checksum_status, ChecksumStatus::kVerified);
  EXPECT_EQ(verified.matched_edition, "Test Edition");
  EXPECT_TRUE(verified.warnings.empty());
}

TEST_F(AssetManagerTest, ImageChecksReportEveryProblem) {
  struct Case {
    const char* name;
    GameTreeOptions options;
    std::vector<ImageItem> extra;
    Strings errors;
    bool movie_warning;
  };
  // These two messages occur in several rows. The count is written into the text, so the row with
  // no packages at all spells out its own message with 0.
  const std::string count_99 = "Expected at least 100 CookedXenon/*.xxx packages in ISO, found 99.";
  const std::string bad_xex = "ISO does not contain a valid default.xex.";
  // Package rows sit on the limit of 100: 98 generated plus two in odd places or spellings pass,
  // while 99 plus one outside CookedXenon stay at 99. Rows about default.xex differ in a single
  // property. The one in a sub-folder has a good header and 5,004 bytes, so only its place is
  // wrong; the XEX1 one has the same size, so it gets past the size check and fails on its header.
  const std::vector<Case> cases = {
      {"99 packages", {.packages = 99}, {}, {count_99}, false},
      {"packages in sub-folders and any case count",
       {.packages = 98},
       {{"BrackenmooreGame/CookedXenon/Sub/Deeper/A.XXX", false, "p", 0},
        {"brackenmooregame/cookedxenon/b.Xxx", false, "p", 0}},
       {},
       false},
      {"a .xxx elsewhere does not count",
       {.packages = 99},
       {{"BrackenmooreGame/Other/c.xxx", false, "p", 0}},
       {count_99},
       false},
      {"empty Localization folder",
       {.localization_files = 0},
       {},
       {"Missing BrackenmooreGame/Localization/ files inside ISO."},
       false},
      {"no movies only warns", {.movies = 0}, {}, {}, true},
      {"movie suffix in upper case counts",
       {.movies = 0},
       {{"BrackenmooreGame/Movies/Intro.BIK", false, "m", 0}},
       {},
       false},
      {"default.xex of 4,095 bytes", {.xex_size = 4095}, {}, {bad_xex}, false},
      {"no default.xex", {.xex = false}, {}, {bad_xex}, false},
      {"default.xex only in a sub-folder",
       {.xex = false},
       {{"Sub/default.xex", false, "XEX2" + std::string(5000, 'x'), 0}},
       {bad_xex},
       false},
      {"default.xex without magic",
       {.xex = false},
       {{"DEFAULT.XEX", false, "XEX1" + std::string(5000, 'x'), 0}},
       {"default.xex inside ISO does not have a valid XEX2 header."},
       false},
      {"no Coalesced.ini",
       {.coalesced = false},
       {},
       {"Missing BrackenmooreGame/Config/Xenon/Cooked/Coalesced.ini inside ISO."},
       false},
      {"everything missing",
       {.packages = 0, .movies = 0, .localization_files = 0, .coalesced = false, .xex = false},
       {},
       {bad_xex, "Missing BrackenmooreGame/Config/Xenon/Cooked/Coalesced.ini inside ISO.",
        "Expected at least 100 CookedXenon/*.xxx packages in ISO, found 0.",
        "Missing BrackenmooreGame/Localization/ files inside ISO."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ImageItem> items = GameTreeItems(c.options);
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    // ValidateIsoFile is called directly, so the choice between image and folder plays no part
    // here. The image keeps one name and each row overwrites the last.
    const ValidationReport report = ValidateIsoFile(WriteIso(items));
    EXPECT_EQ(report.errors, c.errors);
    // Errors alone decide validity; a tree without movies has a warning and is still valid.
    EXPECT_EQ(report.valid, c.errors.empty());
    // The list is searched, not compared whole, because the checksum warning can stand beside this
    // one.
    const bool movie_warning =
        std::find(report.warnings.begin(), report.warnings.end(), kNoMovies) !=
        report.warnings.end();
    EXPECT_EQ(movie_warning, c.movie_warning);
    // The status has to agree with the digest: no digest means kInvalid, and a digest of generated
    // contents is never a known edition.
    const bool hashed = !report.xex_sha256.empty();
    EXPECT_EQ(report.checksum_status,
              hashed ? ChecksumStatus::kUnrecognizedBuild : ChecksumStatus::kInvalid);
  }
}

TEST_F(AssetManagerTest, FolderChecksReportEveryProblem) {
  struct Case {
    const char* name;
    GameTreeOptions options;
    // Runs after the tree is written and changes it on disk, for states such as a removed folder.
    // A row with nullptr skips it.
    std::function<void(const fs::path&)> adjust;
    // Folder messages contain the folder's path, which is not known until the row runs, so the
    // expected list is built from it then.
    std::function<Strings(const std::string&)> errors;  // from the folder's text
  };
  const auto none = [](const std::string&) { return Strings{}; };
  // Folders are judged less strictly than images in two rows: a 4-byte default.xex is enough,
  // where an image needs more than 4,095 bytes, and an empty Localization folder passes. A missing
  // CookedXenon is reported once as a missing directory, with no second error about 0 packages.
  const std::vector<Case> cases = {
      {"valid folder", {}, nullptr, none},
      {"empty Localization folder is enough", {.localization_files = 0}, nullptr, none},
      {"default.xex has no minimum size", {.xex_size = 4}, nullptr, none},
      {"99 packages", {.packages = 99}, nullptr,
       [](const std::string&) {
         return Strings{
             "Expected at least 100 .xxx packages in BrackenmooreGame/CookedXenon, found 99."};
       }},
      // As in the image the folder was extracted from.
      {"99 packages and one in a sub-folder",
       {.packages = 99},
       [](const fs::path& f) {
         WriteFile(f / "BrackenmooreGame/CookedXenon/Sub/extra.xxx", "p");
       },
       none},
      {"suffixes in any case count",
       {.packages = 99, .movies = 0},
       [](const fs::path& f) {
         // LAST.XXX is the hundredth package: 99 + 1 = 100, which fails if suffixes are compared
         // by case.
         WriteFile(f / "BrackenmooreGame/CookedXenon/LAST.XXX", "p");
         WriteFile(f / "BrackenmooreGame/Movies/Intro.Bik", "m");
       },
       none},
      {"missing CookedXenon gives no count error",
       {.packages = 0},
       nullptr,
       [](const std::string& f) {
         return Strings{"Missing directory BrackenmooreGame/CookedXenon in " + f};
       }},
      {"default.xex without magic",
       {.xex = false},
       [](const fs::path& f) { WriteFile(f / "default.xex", "XEX"); },
       [](const std::string& f) {
         // The file holds three bytes, one short of the magic. The text is turned back into a path
         // before the name is added, so the separator comes out as the validation writes it.
         return Strings{"default.xex is not a valid Xbox 360 XEX2 binary: " +
                        PathToUtf8(Utf8ToPath(f) / "default.xex")};
       }},
      {"nothing there",
       {.packages = 0, .movies = 0, .localization_files = 0, .coalesced = false, .xex = false},
       [](const fs::path& f) { fs::remove_all(f / "BrackenmooreGame"); },
       [](const std::string& f) {
         // The order is fixed: executable, Coalesced.ini, packages, localization. Missing movies
         // add no error.
         return Strings{"Missing default.xex in " + f,
                        "Missing BrackenmooreGame/Config/Xenon/Cooked/Coalesced.ini in " + f,
                        "Missing directory BrackenmooreGame/CookedXenon in " + f,
                        "Missing directory BrackenmooreGame/Localization in " + f};
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's files from being counted in the next.
    const fs::path folder = WriteFolder(GameTreeItems(c.options), "game" + std::to_string(index++));
    if (c.adjust) c.adjust(folder);
    const ValidationReport report = ValidateGameSource(folder);
    EXPECT_EQ(report.source_kind, SourceKind::kExtractedDirectory);
    EXPECT_EQ(report.resolved_source, folder);
    const Strings expected = c.errors(PathToUtf8(folder));
    EXPECT_EQ(report.errors, expected);
    EXPECT_EQ(report.valid, expected.empty());
  }
}

TEST_F(AssetManagerTest, FolderXexIsHashedFromTheFile) {
  const std::vector<ImageItem> items = GameTreeItems({.xex_size = 10000});
  const fs::path folder = WriteFolder(items);
  const ValidationReport report = ValidateGameSource(folder);
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.xex_sha256, XexDigest(items));
  EXPECT_EQ(report.cooked_package_count, 100u);
  EXPECT_EQ(report.movie_count, 1u);
  EXPECT_EQ(report.warnings, Strings{UnrecognizedWarning(XexDigest(items))});
}

// Packages and movies count at any depth below their folders, in an image
// as in the folder extracted from it, and a folder deep enough that its
// files pass 260 characters is read all the same.
TEST_F(AssetManagerTest, AFolderCountsWhatItsImageCounts) {
  // 90 generated packages plus 12 in Maps make 102. Counting the top level alone would find 90 and
  // report an error.
  std::vector<ImageItem> items = GameTreeItems({.packages = 90});
  items.push_back({"BrackenmooreGame/CookedXenon/Maps", true, "", 0});
  for (int i = 0; i < 12; ++i) {
    items.push_back({"BrackenmooreGame/CookedXenon/Maps/map" + std::to_string(i) + ".xxx", false,
                     "package", 0});
  }
  // Each pass adds 26 characters to the first 4, so after ten passes the name has 264 and is past
  // 260 even without the temporary folder in front. No single part is longer than 25, well under
  // the limit for one name.
  std::string deep = "deep";
  while (deep.size() < 240) deep += "/a rather long folder name";
  const struct {
    const char* name;
    fs::path source;
  } cases[] = {
      {"image", WriteIso(items)},
      {"folder", WriteFolder(items)},
      {"folder past 260 characters", WriteFolder(items, deep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ValidationReport report = ValidateGameSource(c.source);
    EXPECT_TRUE(report.valid) << (report.errors.empty() ? "" : report.errors[0]);
    EXPECT_EQ(report.cooked_package_count, 102u);
    EXPECT_EQ(report.movie_count, 1u);
    EXPECT_EQ(report.xex_sha256, XexDigest(items));
  }
}

// ResolvedGameSource names what validation examines, without validating.
TEST_F(AssetManagerTest, SourcePathDecidesWhatIsValidated) {
  const std::vector<ImageItem> game = GameTreeItems();

  // A folder holding default.xex is a game folder, whatever images lie beside it.
  const fs::path both = WriteFolder(game, "both");
  // These would fail if opened as images, and two of them would be ambiguous, so a valid report
  // shows they were not looked at.
  WriteFile(both / "one.iso", "not an image");
  WriteFile(both / "two.iso", "not an image");
  ValidationReport report = ValidateGameSource(both);
  EXPECT_EQ(report.source_kind, SourceKind::kExtractedDirectory);
  EXPECT_EQ(ResolvedGameSource(both), both);
  EXPECT_TRUE(report.valid);

  // One image, suffix in upper case.
  const fs::path holder = temp_.path() / "holder";
  // This also creates holder itself, where the next image is written. Counting sub.iso as an image
  // would make two and turn the expected success into an error.
  fs::create_directories(holder / "sub.iso");  // a folder is no image
  const fs::path iso = WriteIso(game, "holder/GAME.ISO");
  report = ValidateGameSource(holder);
  EXPECT_EQ(report.source_kind, SourceKind::kIsoFile);
  EXPECT_EQ(report.resolved_source, iso);
  EXPECT_EQ(ResolvedGameSource(holder), iso);
  EXPECT_TRUE(report.valid);

  // Two images.
  WriteIso(game, "holder/second.Iso");
  // Builds on the state above: the same folder now has two images. None is picked, so the report
  // names no source, while ResolvedGameSource gives back the path it was asked about.
  report = ValidateGameSource(holder);
  EXPECT_EQ(report.errors, Strings{"Multiple .iso files found in " + PathToUtf8(holder) +
                                   ". Name the .iso file itself, not the folder that holds it."});
  EXPECT_EQ(report.source_kind, SourceKind::kNone);
  EXPECT_TRUE(report.resolved_source.empty());
  EXPECT_EQ(ResolvedGameSource(holder), holder);
  EXPECT_FALSE(report.valid);

  // Any regular file is opened as an image.
  const fs::path bin = WriteIso(game, "game.bin");
  report = ValidateGameSource(bin);
  EXPECT_EQ(report.source_kind, SourceKind::kIsoFile);
  EXPECT_EQ(ResolvedGameSource(bin), bin);
  EXPECT_TRUE(report.valid);

  // A text file goes the same way as game.bin, because the name's suffix is not checked for a
  // file. Its five bytes then fail on size.
  const fs::path text = temp_.path() / "notes.txt";
  WriteFile(text, "hello");
  report = ValidateGameSource(text);
  EXPECT_EQ(report.errors,
            Strings{"ISO file is too small to contain an XDVDFS header: " + PathToUtf8(text)});
  EXPECT_FALSE(report.valid);

  report = ValidateGameSource({});
  EXPECT_EQ(report.errors, Strings{"No game source path configured."});
  const fs::path missing = temp_.path() / "missing";
  report = ValidateGameSource(missing);
  EXPECT_EQ(report.errors, Strings{"Configured game path does not exist: " + PathToUtf8(missing)});
  EXPECT_EQ(ResolvedGameSource(missing), missing);
  EXPECT_EQ(ResolvedGameSource({}), fs::path());
  // The report is still the one for the missing path; ResolvedGameSource does not change it.
  EXPECT_EQ(report.source_kind, SourceKind::kNone);
}

TEST_F(AssetManagerTest, ChecksumEvaluationAgainstAGivenTable) {
  const std::string digest(64, 'a');
  // The first row has an empty digest. A report without a digest must not match it and be called
  // verified, so the empty case expects kInvalid. The comparison is by exact case: 64 times A does
  // not match 64 times a.
  const KnownXexHash table[] = {{"", "Unknown yet"}, {digest, "Edition A"}};
  struct Case {
    std::string sha256;
    ChecksumStatus status;
    std::string edition;
    Strings errors;
    Strings warnings;
  };
  const std::string upper(64, 'A');
  const std::vector<Case> cases = {
      {"", ChecksumStatus::kInvalid, "", {"Could not compute SHA-256 checksum for default.xex."}, {}},
      {digest, ChecksumStatus::kVerified, "Edition A", {}, {}},
      {upper, ChecksumStatus::kUnrecognizedBuild, "", {}, {UnrecognizedWarning(upper)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha256);
    ValidationReport report;
    report.xex_sha256 = c.sha256;
    EvaluateXexChecksum(report, table);
    EXPECT_EQ(report.checksum_status, c.status);
    EXPECT_EQ(report.matched_edition, c.edition);
    EXPECT_EQ(report.errors, c.errors);
    EXPECT_EQ(report.warnings, c.warnings);
  }
}

TEST_F(AssetManagerTest, ShippedEditionTableHoldsOnlyRealLookingDigests) {
  // An unknown digest stays empty rather than a placeholder that could match.
  for (const KnownXexHash& known : kKnownXexHashes) {
    SCOPED_TRACE(known.edition);
    EXPECT_FALSE(known.edition.empty());
    // Rows without a digest are allowed and have nothing more to check.
    if (known.sha256.empty()) continue;
    EXPECT_EQ(known.sha256.size(), 64u);
    // Matching depends on case, as the test before shows, so digests in the table are held to one
    // spelling.
    EXPECT_EQ(known.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  }
}

TEST_F(AssetManagerTest, Xex2Magic) {
  const auto bytes = [](std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  EXPECT_TRUE(HasValidXex2Magic(bytes("XEX2")));
  EXPECT_TRUE(HasValidXex2Magic(bytes("XEX2 and more")));
  // Three bytes are fewer than the magic needs and must give false without reading past the end.
  EXPECT_FALSE(HasValidXex2Magic(bytes("XEX")));
  EXPECT_FALSE(HasValidXex2Magic(bytes("xex2")));

  const fs::path file = temp_.path() / "x.xex";
  WriteFile(file, "XEX");
  EXPECT_FALSE(FileHasValidXex2Magic(file));
  WriteFile(file, "XEX2");
  EXPECT_TRUE(FileHasValidXex2Magic(file));
  // A file that cannot be opened gives false, not an exception.
  EXPECT_FALSE(FileHasValidXex2Magic(temp_.path() / "missing.xex"));
}

}  // namespace
}  // namespace brackenmoore::assets
