#pragma once

// Decides whether the user's game source (a disc image, a folder holding one,
// or an extracted game folder) has what the build needs, fingerprints its
// default.xex and reports every problem found in words meant for the user.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackenmoore::assets {

// The first words of the error for a folder that holds several disc images.
inline constexpr char kSeveralImagesError[] = "Multiple .iso files found in ";

enum class SourceKind {
  kNone,
  kIsoFile,
  kExtractedDirectory,
};

enum class ChecksumStatus {
  kInvalid,            // no digest, or not evaluated
  kUnrecognizedBuild,  // digest computed but not a known retail one
  kVerified,           // digest equals a known retail one
};

struct ValidationReport {
  bool valid = false;
  SourceKind source_kind = SourceKind::kNone;
  ChecksumStatus checksum_status = ChecksumStatus::kInvalid;
  std::filesystem::path resolved_source;
  std::string xex_sha256;
  std::string matched_edition;
  std::size_t cooked_package_count = 0;
  std::size_t movie_count = 0;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

struct KnownXexHash {
  std::string_view sha256;  // 64 lowercase hex characters; empty matches nothing
  std::string_view edition;
};

// Every retail default.xex this program recognises. The USA retail digest is
// not known to the developers yet: whoever has it fills in the empty digest
// below (64 lowercase hex characters). Until then every copy validates with
// the "does not match a known retail checksum" warning.
inline constexpr KnownXexHash kKnownXexHashes[] = {
    {"", "USA Retail (Title ID 5A4C0193, Media ID 003E81B6)"},
};

inline constexpr std::size_t kMinCookedPackages = 100;

// A disc image smaller than this cannot hold the game's executable.
inline constexpr std::uint64_t kMinIsoXexSize = 4096;

// What ValidateGameSource examines for `path`: the one disc image that a
// folder without default.xex holds, else `path` itself. Cheap (no image is
// opened), for whoever needs the game files before validating them.
std::filesystem::path ResolvedGameSource(const std::filesystem::path& path);

// The checks below compare digests against `known_editions`; the default is
// the table above, tests pass their own.
ValidationReport ValidateGameSource(const std::filesystem::path& path,
                                    std::span<const KnownXexHash> known_editions = kKnownXexHashes);
ValidationReport ValidateIsoFile(const std::filesystem::path& iso_path,
                                 std::span<const KnownXexHash> known_editions = kKnownXexHashes);
ValidationReport ValidateExtractedDir(const std::filesystem::path& folder,
                                      std::span<const KnownXexHash> known_editions =
                                          kKnownXexHashes);

// Sets checksum_status (and matched_edition or a warning or an error) from
// report.xex_sha256.
void EvaluateXexChecksum(ValidationReport& report,
                         std::span<const KnownXexHash> known_editions = kKnownXexHashes);

// At least 4 bytes, the first four being "XEX2".
bool HasValidXex2Magic(std::span<const std::uint8_t> bytes);

// The file opens and its first 4 bytes are "XEX2".
bool FileHasValidXex2Magic(const std::filesystem::path& path);

// Whether the report refuses a folder because it holds several disc images:
// the user must name one of them.
bool NamesSeveralImages(const ValidationReport& report);

}  // namespace brackenmoore::assets
