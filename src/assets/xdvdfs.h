#pragma once

// Read-only access to the XDVDFS file system of an Xbox 360 disc image: find
// the partition, index its directory tree into a flat list, and look at one
// entry's first bytes or its SHA-256 without extracting anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/file_closer.h"

namespace brackenmoore::assets {

inline constexpr std::uint32_t kXdvdfsSectorSize = 2048;

// The volume descriptor lives in sector 32 of the partition.
inline constexpr std::uint64_t kXdvdfsHeaderOffset = 32ull * kXdvdfsSectorSize;

// The smallest image that can hold a volume descriptor (33 sectors).
inline constexpr std::uint64_t kXdvdfsMinImageSize = 33ull * kXdvdfsSectorSize;

inline constexpr std::string_view kXdvdfsMagic = "MICROSOFT*XBOX*MEDIA";

// Directory tables are read one level deeper per sub-directory; the root
// table is depth 0 and nothing deeper than this is read.
inline constexpr int kXdvdfsMaxDepth = 32;

// A directory table larger than this is treated as corrupt.
inline constexpr std::uint64_t kXdvdfsMaxTableSize = 64ull * 1024 * 1024;

// Child links are 16-bit counts of 4-byte units and 0xFFFF means "none", so
// no entry can start past 0xFFFE * 4, and with its 14-byte header and a name
// of at most 255 bytes no entry reaches past this many bytes of its table.
// The rest of a larger table can never be looked at and is not read.
inline constexpr std::uint64_t kXdvdfsReachableTableBytes = 0xFFFEull * 4 + 14 + 255;

// Upper bound on what indexing one image may consume: table bytes read plus
// the memory of the entry list. A real disc needs a few MiB; a hostile image
// whose many directories point at overlapping tables would otherwise list
// entries until memory runs out.
inline constexpr std::uint64_t kXdvdfsMaxIndexBytes = 256ull * 1024 * 1024;

struct PartitionCandidate {
  std::string_view label;
  std::uint64_t base_offset;
};

// Probed in this order; the first one whose volume descriptor carries the
// magic wins.
inline constexpr std::array<PartitionCandidate, 4> kPartitionCandidates = {{
    {"XGD2", 0x0FD90000},
    {"XGD3", 0x02080000},
    {"XGD1", 0x18300000},
    {"RAW_XDVDFS", 0x00000000},
}};

struct XdvdfsEntry {
  // Relative to the partition root, components joined with "/". The name
  // bytes are exactly those on the disc (see XdvdfsOutputRelativePath below
  // for how they become file names).
  std::string path;
  bool is_dir = false;
  // Counted from the partition base.
  std::uint32_t sector = 0;
  std::uint32_t size = 0;
};

struct XdvdfsImage {
  std::filesystem::path iso_path;
  std::string partition_kind;
  std::uint64_t base_offset = 0;
  std::uint32_t root_sector = 0;
  std::uint32_t root_size = 0;
  // Pre-order: node, right subtree, left subtree; a sub-directory's contents
  // follow its own entry directly.
  std::vector<XdvdfsEntry> entries;

  // The first file (never a directory) whose whole path equals
  // `relative_path` under ASCII case folding; "default.xex" therefore finds
  // only the root file. Null when there is none.
  const XdvdfsEntry* FindFile(std::string_view relative_path) const;

  // Byte position of the entry's data within the image file.
  std::uint64_t FileOffset(const XdvdfsEntry& entry) const;
};

struct XdvdfsResult {
  bool ok = false;
  std::string error;
  XdvdfsImage image;
};

// Opens the image, finds the partition and indexes the whole tree. Reads only
// the volume descriptors and the directory tables.
XdvdfsResult OpenXdvdfsIso(const std::filesystem::path& iso_path);

// The first min(max_bytes, entry.size) bytes of the entry; no value when the
// image cannot be opened or the data cannot be read.
std::optional<std::vector<std::uint8_t>> ReadXdvdfsEntryHead(const XdvdfsImage& image,
                                                             const XdvdfsEntry& entry,
                                                             std::size_t max_bytes);

// Lowercase hex SHA-256 of the entry's data; no value on any read failure.
std::optional<std::string> ComputeXdvdfsEntrySha256(const XdvdfsImage& image,
                                                    const XdvdfsEntry& entry);

// Byte comparisons under ASCII case folding (only 'A'..'Z' are lowered), the
// rule the disc's names are matched by.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);
bool AsciiStartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool AsciiEndsWithIgnoreCase(std::string_view text, std::string_view suffix);

// --- Extraction ---------------------------------------------------------------
// Copies files of an opened disc image into a folder, rebuilding the disc's
// directory structure. Files already present with their disc size are left
// alone, so an interrupted extraction resumes cheaply.

struct ExtractProgress {
  // Targets finished (written, or found in place) before `current`.
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  // Bytes of those targets plus what has been copied of `current` so far.
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  // The disc path being worked on, or "done" after the last one.
  std::string_view current;
};

// Called on the extracting thread when each target starts, after each full
// copy buffer of a target that needs more than one, and once with "done".
using ExtractProgressCallback = std::function<void(const ExtractProgress& progress)>;

inline constexpr std::size_t kExtractCopyBufferSize = 4 * 1024 * 1024;

// Threads that flush and close written output files, and how many written
// files may wait for them; together they bound the open files and memory.
inline constexpr std::size_t kExtractCloserThreads = 2;
inline constexpr std::size_t kExtractMaxQueuedFiles = 16;

// Where a disc path goes below an extraction folder, or no value when it must
// not be written at all: a component that is "." or "..", consists only of
// dots and spaces (Windows drops trailing ones, which could turn it into
// ".."), contains a backslash or a colon, or is a Windows device name such as
// "CON" or "com1.txt"; also a path without any non-empty component.
//
// Each component is converted from the process code page. One that cannot be
// converted (or would convert to a path separator), or that holds a character
// no Windows file name may hold (control characters, "*<>?|), is written instead with every byte
// outside printable ASCII, every one of those characters and every '%' as "%XX" (upper-case hex):
// "caf\xE9" becomes "caf%E9" wherever \xE9 is not valid text. The rule is the same on every
// platform, so one disc gives the same tree everywhere its names are valid text.
std::optional<std::filesystem::path> XdvdfsOutputRelativePath(std::string_view disc_path);

// One file that ExtractXdvdfsIso writes: its entry in the image and where it
// goes below the extraction folder.
struct XdvdfsOutput {
  const XdvdfsEntry* entry = nullptr;  // points into the image's entries
  std::filesystem::path relative_path;
};

// The files ExtractXdvdfsIso writes, in walk order: every file of the image
// (or, with `xex_only`, only "default.xex" at the partition root) except
// those below "$SystemUpdate/", those XdvdfsOutputRelativePath refuses and
// those whose output name an earlier one already has. Whoever estimates or
// checks an extraction uses this list, so it follows the same rule.
std::vector<XdvdfsOutput> XdvdfsExtractionOutputs(const XdvdfsImage& image, bool xex_only);

// Disc paths that ExtractXdvdfsIso leaves out because an earlier file in walk
// order has the same output name (compared without regard to case).
std::vector<std::string> XdvdfsDuplicateOutputs(const XdvdfsImage& image, bool xex_only);

// Writes the files XdvdfsExtractionOutputs lists below `destination`. True
// when every one is present with its disc size; otherwise `error` holds one
// message and the run stopped at the failing file (when closing a file
// failed, at one of the next few), keeping what was written so far. A write
// that fails because the disk is full says so: "Write failed while
// extracting <file>: the disk is full (<n> free)".
//
// Reads go through the image in walk order on the calling thread; written
// files are flushed and closed on kExtractCloserThreads threads of their own
// with `close_file` (FlushAndClose when empty; tests replace it). No file is
// open any more when the call returns.
bool ExtractXdvdfsIso(const XdvdfsImage& image, const std::filesystem::path& destination,
                      bool xex_only, std::string& error,
                      const ExtractProgressCallback& progress = {},
                      const CloseFileStep& close_file = {});

}  // namespace brackenmoore::assets
