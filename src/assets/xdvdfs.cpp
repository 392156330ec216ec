#include "assets/xdvdfs.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "assets/sha256.h"
#include "assets/text_encoding.h"

namespace brackenmoore::assets {

namespace {

constexpr std::size_t kEntryHeaderSize = 14;
constexpr std::uint16_t kNoLink = 0xFFFF;
constexpr std::uint8_t kDirectoryAttribute = 0x10;

// Roughly what one listed entry costs besides its path text.
constexpr std::uint64_t kEntryOverheadBytes = sizeof(XdvdfsEntry);

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint16_t ReadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool SeekTo(std::istream& stream, std::uint64_t position) {
  if (position > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
    return false;
  }
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(position), std::ios::beg);
  return !stream.fail();
}

bool ReadExactly(std::istream& stream, std::uint64_t position, void* out, std::size_t size) {
  if (!SeekTo(stream, position)) return false;
  if (size == 0) return true;
  stream.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return !stream.fail() && stream.gcount() == static_cast<std::streamsize>(size);
}

// Image-building tools write unused table space (and whole tables of empty
// directories) as 0xFF or 0x00 filler; such a slot is no entry at all.
bool IsEmptySlot(const std::uint8_t* header) {
  const auto all = [header](std::uint8_t value) {
    return std::all_of(header, header + kEntryHeaderSize,
                       [value](std::uint8_t b) { return b == value; });
  };
  return all(0xFF) || all(0x00);
}

struct WalkState {
  std::istream& stream;
  std::uint64_t base_offset;
  std::uint64_t file_size;
  std::vector<XdvdfsEntry>& entries;
  // Tables already walked, by sector. Real discs give every directory its own
  // table; a damaged or hostile one may point several directories (or a
  // directory's own descendants) at one table, and walking it again each
  // time would multiply the work with every level.
  std::unordered_set<std::uint32_t> walked_tables;
  std::uint64_t budget_used = 0;

  bool Charge(std::uint64_t bytes) {
    budget_used += bytes;
    return budget_used <= kXdvdfsMaxIndexBytes;
  }
};

bool WalkDirectory(WalkState& state, std::uint32_t table_sector, std::uint32_t table_size,
                   const std::string& prefix, int depth) {
  if (table_sector == 0 || table_size == 0 || depth > kXdvdfsMaxDepth) return true;

  const std::uint64_t table_position =
      state.base_offset + static_cast<std::uint64_t>(table_sector) * kXdvdfsSectorSize;
  if (table_position + table_size > state.file_size || table_size > kXdvdfsMaxTableSize) {
    return false;
  }
  if (!state.walked_tables.insert(table_sector).second) return true;

  const std::size_t read_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(table_size, kXdvdfsReachableTableBytes));
  if (!state.Charge(read_size)) return false;
  std::vector<std::uint8_t> table(read_size);
  if (!ReadExactly(state.stream, table_position, table.data(), table.size())) return false;

  // Offsets are multiples of 4 below 0x40000, so one bit per 4-byte unit.
  std::vector<bool> visited(0x10000, false);
  std::vector<std::uint32_t> pending{0};
  while (!pending.empty()) {
    const std::uint32_t offset = pending.back();
    pending.pop_back();
    if (visited[offset / 4]) continue;
    visited[offset / 4] = true;
    if (offset + kEntryHeaderSize > table_size) continue;

    const std::uint8_t* header = table.data() + offset;
    if (IsEmptySlot(header)) continue;

    const std::uint16_t left = ReadLe16(header);
    const std::uint16_t right = ReadLe16(header + 2);
    if (left != 0 && left != kNoLink) pending.push_back(static_cast<std::uint32_t>(left) * 4);
    if (right != 0 && right != kNoLink) pending.push_back(static_cast<std::uint32_t>(right) * 4);

    const std::size_t name_length = header[13];
    if (name_length == 0 || offset + kEntryHeaderSize + name_length > table_size) continue;
    const std::string_view name(reinterpret_cast<const char*>(header + kEntryHeaderSize),
                                name_length);
    if (name == "." || name == "..") continue;

    XdvdfsEntry entry;
    entry.path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    entry.is_dir = (header[12] & kDirectoryAttribute) != 0;
    entry.sector = ReadLe32(header + 4);
    entry.size = ReadLe32(header + 8);
    if (!state.Charge(kEntryOverheadBytes + entry.path.size())) return false;
    state.entries.push_back(entry);

    if (entry.is_dir &&
        !WalkDirectory(state, entry.sector, entry.size, entry.path, depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool AsciiStartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         AsciiEqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool AsciiEndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         AsciiEqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

const XdvdfsEntry* XdvdfsImage::FindFile(std::string_view relative_path) const {
  for (const XdvdfsEntry& entry : entries) {
    if (!entry.is_dir && AsciiEqualsIgnoreCase(entry.path, relative_path)) return &entry;
  }
  return nullptr;
}

std::uint64_t XdvdfsImage::FileOffset(const XdvdfsEntry& entry) const {
  return base_offset + static_cast<std::uint64_t>(entry.sector) * kXdvdfsSectorSize;
}

XdvdfsResult OpenXdvdfsIso(const std::filesystem::path& iso_path) {
  XdvdfsResult result;
  const auto fail = [&](const char* message) {
    result.ok = false;
    result.error = message + PathToUtf8(iso_path);
    result.image = {};
    return result;
  };

  std::error_code ec;
  if (!std::filesystem::is_regular_file(iso_path, ec) || ec) {
    return fail("ISO file does not exist or is not a regular file: ");
  }
  const std::uintmax_t file_size = std::filesystem::file_size(iso_path, ec);
  if (ec || file_size < kXdvdfsMinImageSize) {
    return fail("ISO file is too small to contain an XDVDFS header: ");
  }
  std::ifstream stream(iso_path, std::ios::binary);
  if (!stream.is_open()) return fail("Failed to open ISO file for reading: ");

  bool found = false;
  for (const PartitionCandidate& candidate : kPartitionCandidates) {
    const std::uint64_t header_position = candidate.base_offset + kXdvdfsHeaderOffset;
    if (header_position + kXdvdfsSectorSize > file_size) continue;
    std::uint8_t header[64] = {};
    if (!ReadExactly(stream, header_position, header, sizeof(header))) continue;
    if (std::memcmp(header, kXdvdfsMagic.data(), kXdvdfsMagic.size()) != 0) continue;

    XdvdfsImage& image = result.image;
    image.iso_path = iso_path;
    image.partition_kind = std::string(candidate.label);
    image.base_offset = candidate.base_offset;
    image.root_sector = ReadLe32(header + 20);
    image.root_size = ReadLe32(header + 24);
    found = true;
    break;
  }
  if (!found) {
    return fail("No valid Xbox 360 XDVDFS (MICROSOFT*XBOX*MEDIA) partition found in: ");
  }

  WalkState state{stream, result.image.base_offset, file_size, result.image.entries, {}, 0};
  if (!WalkDirectory(state, result.image.root_sector, result.image.root_size, std::string(), 0)) {
    return fail("Failed to traverse XDVDFS directory table in: ");
  }
  result.ok = true;
  return result;
}

std::optional<std::vector<std::uint8_t>> ReadXdvdfsEntryHead(const XdvdfsImage& image,
                                                             const XdvdfsEntry& entry,
                                                             std::size_t max_bytes) {
  std::ifstream stream(image.iso_path, std::ios::binary);
  if (!stream.is_open()) return std::nullopt;
  const std::size_t count = std::min<std::size_t>(max_bytes, entry.size);
  std::vector<std::uint8_t> bytes(count, 0);
  if (!ReadExactly(stream, image.FileOffset(entry), bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> ComputeXdvdfsEntrySha256(const XdvdfsImage& image,
                                                    const XdvdfsEntry& entry) {
  std::ifstream stream(image.iso_path, std::ios::binary);
  if (!stream.is_open()) return std::nullopt;
  return ComputeStreamRangeSha256(stream, image.FileOffset(entry), entry.size);
}

}  // namespace brackenmoore::assets
