/*
 * Checks that a disc image or an extracted game folder holds the executable, config file, packages
 * and localization that a build needs. ValidateGameSource looks at what kind of path it was given
 * and hands it to ValidateIsoFile or ValidateExtractedDir, which run the same series of checks,
 * one over the image's entry list and the other over the file system. Both fill one
 * ValidationReport and carry on after a failed content check, so the user sees the problems
 * together. Finish comes last and derives `valid` from the errors; warnings leave it alone.
 * ResolvedGameSource repeats the folder rules of ValidateGameSource without validating, so the two
 * have to change together.
 */
#include "assets/asset_manager.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include "assets/folder_listing.h"
#include "assets/sha256.h"
#include "assets/text_encoding.h"
#include "assets/xdvdfs.h"

namespace brackenmoore::assets {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kXex2Magic = "XEX2";
constexpr std::string_view kDiscCoalesced = "BrackenmooreGame/Config/Xenon/Cooked/Coalesced.ini";
// The trailing slash here and in the two prefixes below keeps a sibling such as
// BrackenmooreGame/CookedXenonOld/ from matching.
constexpr std::string_view kDiscPackagesPrefix = "BrackenmooreGame/CookedXenon/";
constexpr std::string_view kDiscMoviesPrefix = "BrackenmooreGame/Movies/";
constexpr std::string_view kDiscLocalizationPrefix = "BrackenmooreGame/Localization/";
constexpr std::string_view kPackageSuffix = ".xxx";
constexpr std::string_view kMovieSuffix = ".bik";
constexpr std::string_view kIsoSuffix = ".iso";
constexpr const char* kNoMoviesWarning =
    "No Bink movies (.bik) found under BrackenmooreGame/Movies/.";

bool IsRegularFile(const fs::path& path) { return IsFileAtAnyLength(path); }

bool IsDirectory(const fs::path& path) { return IsFolderAtAnyLength(path); }

// Calls `visit` for every regular file directly inside `folder`. A listing
// error ends the listing early with what was seen so far: a half-readable
// folder then shows up as too few files rather than stopping validation.
template <typename Visit>
void ForEachRegularFile(const fs::path& folder, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const fs::directory_iterator end;
  while (!ec && it != end) {
    // Kept apart from `ec`, which ends the loop: an entry whose status cannot be read is skipped
    // and the listing goes on.
    std::error_code status_ec;
    if (it->is_regular_file(status_ec) && !status_ec) visit(it->path());
    it.increment(ec);
  }
}

// Regular files below `folder` at any depth whose names end in `suffix`, as
// the image's entries are counted, at any path length. A folder that cannot
// be listed counts what was seen so far.
std::size_t CountFilesWithSuffixBelow(const fs::path& folder, std::string_view suffix) {
  std::size_t count = 0;
  for (const FolderEntry& entry : ListFolder(folder)) {
    if (entry.is_folder) {
      count += CountFilesWithSuffixBelow(folder / entry.name, suffix);
    } else if (entry.is_file && AsciiEndsWithIgnoreCase(PathToUtf8(entry.name), suffix)) {
      ++count;
    }
  }
  return count;
}

// The disc images directly inside a folder.
std::vector<fs::path> IsoFilesIn(const fs::path& folder) {
  // The suffix test ignores ASCII case, so GAME.ISO counts too. The order is whatever the
  // directory iterator yields, so callers take an element only when the list holds exactly one.
  std::vector<fs::path> images;
  ForEachRegularFile(folder, [&](const fs::path& file) {
    if (AsciiEndsWithIgnoreCase(PathToUtf8(file.filename()), kIsoSuffix)) images.push_back(file);
  });
  return images;
}

// Has to run after the last error is added. Reports returned without it keep the default `valid =
// false`.
void Finish(ValidationReport& report) { report.valid = report.errors.empty(); }

}  // namespace

bool HasValidXex2Magic(std::span<const std::uint8_t> bytes) {
  // The size test must come first: std::equal reads four bytes from `bytes.begin()` without
  // knowing where the span ends.
  return bytes.size() >= kXex2Magic.size() &&
         std::equal(kXex2Magic.begin(), kXex2Magic.end(), bytes.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

bool FileHasValidXex2Magic(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  std::uint8_t head[4] = {};
  file.read(reinterpret_cast<char*>(head), sizeof(head));
  // A file of three bytes gives a count of 3 and is refused here, before the zero-filled rest of
  // `head` could be compared.
  if (file.gcount() != static_cast<std::streamsize>(sizeof(head))) return false;
  return HasValidXex2Magic(head);
}

void EvaluateXexChecksum(ValidationReport& report, std::span<const KnownXexHash> known_editions) {
  // An empty digest is how both validators pass on that hashing failed; the error is added here so
  // that they need not report it themselves.
  if (report.xex_sha256.empty()) {
    report.checksum_status = ChecksumStatus::kInvalid;
    report.errors.push_back("Could not compute SHA-256 checksum for default.xex.");
    return;
  }
  for (const KnownXexHash& known : known_editions) {
    // The comparison is exact, so a table digest written in upper case would never match the
    // lowercase one the hasher produces.
    if (!known.sha256.empty() && known.sha256 == report.xex_sha256) {
      report.checksum_status = ChecksumStatus::kVerified;
      report.matched_edition = std::string(known.edition);
      return;
    }
  }
  // An unknown digest adds a warning and no error, so a copy from another region can still end up
  // valid.
  report.checksum_status = ChecksumStatus::kUnrecognizedBuild;
  report.warnings.push_back("default.xex SHA-256 (" + report.xex_sha256 +
                            ") does not match a known retail checksum (e.g. PAL/JP/different "
                            "revision). Structure looks valid, continuing with warning.");
}

ValidationReport ValidateIsoFile(const fs::path& iso_path,
                                 std::span<const KnownXexHash> known_editions) {
  ValidationReport report;
  report.source_kind = SourceKind::kIsoFile;
  report.resolved_source = iso_path;

  XdvdfsResult opened = OpenXdvdfsIso(iso_path);
  // Without an entry list there is nothing more to check, so this is the one failure that ends the
  // validation early.
  if (!opened.ok) {
    report.errors.push_back(opened.error);
    Finish(report);
    return report;
  }
  // Refers into `opened`, which therefore has to live until the last check is done.
  const XdvdfsImage& image = opened.image;

  const XdvdfsEntry* xex = image.FindFile("default.xex");
  // An absent file and one that is too small share a message: 4095 bytes is refused, 4096 goes on
  // to the header check.
  if (xex == nullptr || xex->size < kMinIsoXexSize) {
    report.errors.push_back("ISO does not contain a valid default.xex.");
  } else {
    // Reading just the first four bytes avoids hashing a whole file that is no XEX2. On a bad
    // header the checksum is not evaluated, so its status stays kInvalid and one error is reported
    // instead of two.
    const std::optional<std::vector<std::uint8_t>> head =
        ReadXdvdfsEntryHead(image, *xex, kXex2Magic.size());
    if (!head || !HasValidXex2Magic(*head)) {
      report.errors.push_back("default.xex inside ISO does not have a valid XEX2 header.");
    } else {
      if (std::optional<std::string> digest = ComputeXdvdfsEntrySha256(image, *xex)) {
        report.xex_sha256 = std::move(*digest);
      }
      EvaluateXexChecksum(report, known_editions);
    }
  }

  if (image.FindFile(kDiscCoalesced) == nullptr) {
    report.errors.push_back(
        "Missing BrackenmooreGame/Config/Xenon/Cooked/Coalesced.ini inside ISO.");
  }

  bool has_localization = false;
  for (const XdvdfsEntry& entry : image.entries) {
    // Folders do not count, so an image with an empty Localization folder still fails.
    // ValidateExtractedDir is content when that folder exists.
    if (entry.is_dir) continue;
    // The prefixes exclude one another, so a file falls into one branch at most; a .xxx file under
    // Movies/ is counted nowhere.
    if (AsciiStartsWithIgnoreCase(entry.path, kDiscPackagesPrefix) &&
        AsciiEndsWithIgnoreCase(entry.path, kPackageSuffix)) {
      ++report.cooked_package_count;
    } else if (AsciiStartsWithIgnoreCase(entry.path, kDiscMoviesPrefix) &&
               AsciiEndsWithIgnoreCase(entry.path, kMovieSuffix)) {
      ++report.movie_count;
    } else if (AsciiStartsWithIgnoreCase(entry.path, kDiscLocalizationPrefix)) {
      has_localization = true;
    }
  }

  // With 99 packages the message ends in "found 99." and the report is invalid; 100 passes.
  if (report.cooked_package_count < kMinCookedPackages) {
    report.errors.push_back("Expected at least " + std::to_string(kMinCookedPackages) +
                            " CookedXenon/*.xxx packages in ISO, found " +
                            std::to_string(report.cooked_package_count) + ".");
  }
  // Movies are optional: a count of zero leaves the report valid.
  if (report.movie_count == 0) report.warnings.push_back(kNoMoviesWarning);
  if (!has_localization) {
    report.errors.push_back("Missing BrackenmooreGame/Localization/ files inside ISO.");
  }
  Finish(report);
  return report;
}

// Copes with a folder that holds none of the game: it then reports four errors (default.xex,
// Coalesced.ini, CookedXenon, Localization) and the movie warning.
ValidationReport ValidateExtractedDir(const fs::path& folder,
                                      std::span<const KnownXexHash> known_editions) {
  ValidationReport report;
  report.source_kind = SourceKind::kExtractedDirectory;
  report.resolved_source = folder;
  const std::string folder_text = PathToUtf8(folder);

  const fs::path xex = folder / "default.xex";
  // Existence is tested before the header because FileHasValidXex2Magic also returns false for an
  // absent file, which would then be called an invalid binary.
  if (!IsRegularFile(xex)) {
    report.errors.push_back("Missing default.xex in " + folder_text);
  } else if (!FileHasValidXex2Magic(xex)) {
    report.errors.push_back("default.xex is not a valid Xbox 360 XEX2 binary: " +
                            PathToUtf8(xex));
  } else {
    if (std::optional<std::string> digest = ComputeFileSha256(xex)) {
      report.xex_sha256 = std::move(*digest);
    }
    EvaluateXexChecksum(report, known_editions);
  }

  const fs::path game = folder / "BrackenmooreGame";
  if (!IsRegularFile(game / "Config" / "Xenon" / "Cooked" / "Coalesced.ini")) {
    report.errors.push_back("Missing BrackenmooreGame/Config/Xenon/Cooked/Coalesced.ini in " +
                            folder_text);
  }

  const fs::path packages = game / "CookedXenon";
  // An absent folder gets its own message; a folder that exists but cannot be listed is reported
  // as having too few packages.
  if (IsDirectory(packages)) {
    report.cooked_package_count = CountFilesWithSuffixBelow(packages, kPackageSuffix);
    if (report.cooked_package_count < kMinCookedPackages) {
      report.errors.push_back("Expected at least " + std::to_string(kMinCookedPackages) +
                              " .xxx packages in BrackenmooreGame/CookedXenon, found " +
                              std::to_string(report.cooked_package_count) + ".");
    }
  } else {
    report.errors.push_back("Missing directory BrackenmooreGame/CookedXenon in " + folder_text);
  }

  const fs::path movies = game / "Movies";
  // Without a Movies folder the count keeps its initial 0, so the warning below covers both an
  // absent and an empty folder.
  if (IsDirectory(movies)) report.movie_count = CountFilesWithSuffixBelow(movies, kMovieSuffix);
  if (report.movie_count == 0) report.warnings.push_back(kNoMoviesWarning);

  if (!IsDirectory(game / "Localization")) {
    report.errors.push_back("Missing directory BrackenmooreGame/Localization in " + folder_text);
  }
  Finish(report);
  return report;
}

fs::path ResolvedGameSource(const fs::path& path) {
  std::error_code ec;
  // The error code stops is_directory from throwing; a path that cannot be examined comes back
  // unchanged, and reporting it is left to ValidateGameSource.
  if (path.empty() || !fs::is_directory(path, ec) || IsRegularFile(path / "default.xex")) {
    return path;
  }
  const std::vector<fs::path> images = IsoFilesIn(path);
  // With no image or with several there is no single choice, so the folder itself is returned.
  return images.size() == 1 ? images.front() : path;
}

bool NamesSeveralImages(const ValidationReport& report) {
  return std::any_of(report.errors.begin(), report.errors.end(), [](const std::string& error) {
    // rfind with position 0 is a prefix test. It recognises the message only while
    // ValidateGameSource begins it with kSeveralImagesError.
    return error.rfind(kSeveralImagesError, 0) == 0;
  });
}

ValidationReport ValidateGameSource(const fs::path& path,
                                    std::span<const KnownXexHash> known_editions) {
  ValidationReport report;
  if (path.empty()) {
    // This and the other errors added directly in this function leave source_kind at kNone and
    // resolved_source empty, since no source was settled on.
    report.errors.push_back("No game source path configured.");
    return report;
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A path whose status cannot be read gets the same message as one that does not exist.
  if (ec || !fs::exists(status)) {
    report.errors.push_back("Configured game path does not exist: " + PathToUtf8(path));
    return report;
  }
  // A file named directly is opened as a disc image whatever its extension; the .iso suffix
  // matters just when a folder is searched.
  if (fs::is_regular_file(status)) return ValidateIsoFile(path, known_editions);
  if (!fs::is_directory(status)) {
    report.errors.push_back("Unsupported path type: " + PathToUtf8(path));
    return report;
  }

  // Tested before looking for images, so an extracted game wins even when .iso files lie beside
  // it.
  if (IsRegularFile(path / "default.xex")) return ValidateExtractedDir(path, known_editions);

  const std::vector<fs::path> images = IsoFilesIn(path);
  if (images.size() == 1) return ValidateIsoFile(images.front(), known_editions);
  if (images.size() > 1) {
    report.errors.push_back(kSeveralImagesError + PathToUtf8(path) +
                            ". Name the .iso file itself, not the folder that holds it.");
    return report;
  }
  // Neither default.xex nor an image was found. Validating as an extracted folder tells the user
  // which pieces are absent, starting with default.xex.
  return ValidateExtractedDir(path, known_editions);
}

}  // namespace brackenmoore::assets
