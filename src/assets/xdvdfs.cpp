#include "assets/xdvdfs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "assets/byte_size.h"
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

    if (entry.is_dir && !WalkDirectory(state, entry.sector, entry.size, entry.path, depth + 1)) {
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

// --- Extraction ---------------------------------------------------------------

namespace {

constexpr std::string_view kSystemUpdatePrefix = "$SystemUpdate/";
constexpr std::string_view kDefaultXex = "default.xex";

std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    components.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

bool IsWindowsDeviceName(std::string_view component) {
  // Windows maps these names to devices whatever extension follows them and
  // with trailing spaces ignored.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : kPlain) {
    if (AsciiEqualsIgnoreCase(stem, name)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9') {
    return AsciiEqualsIgnoreCase(stem.substr(0, 3), "COM") ||
           AsciiEqualsIgnoreCase(stem.substr(0, 3), "LPT");
  }
  return false;
}

bool IsUnsafeComponent(std::string_view component) {
  if (component.empty()) return false;
  if (component.find_first_not_of(". ") == std::string_view::npos) return true;
  if (component.find_first_of("\\:") != std::string_view::npos) return true;
  return IsWindowsDeviceName(component);
}

bool IsForbiddenInFileName(unsigned char c) {
  return c < 0x20 || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

bool NeedsEscape(unsigned char c) { return c > 0x7E || c == '%' || IsForbiddenInFileName(c); }

std::string EscapeComponent(std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(component.size() * 3);
  for (char ch : component) {
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::filesystem::path ComponentToPath(std::string_view component) {
  const bool has_forbidden = std::any_of(component.begin(), component.end(), [](char c) {
    return IsForbiddenInFileName(static_cast<unsigned char>(c));
  });
  if (!has_forbidden) {
    if (std::optional<std::filesystem::path> converted = NarrowToPath(component)) {
      // The bytes hold no separator, but make sure no code page turns a
      // multi-byte sequence into one.
      const auto& text = converted->native();
      const bool splits = std::any_of(text.begin(), text.end(),
                                      [](auto c) { return c == '/' || c == '\\' || c == ':'; });
      if (!splits) return *converted;
    }
  }
  // Only printable ASCII is left, which every code page holds.
  return std::filesystem::path(EscapeComponent(component));
}

bool IsTarget(const XdvdfsEntry& entry, bool xex_only) {
  if (entry.is_dir) return false;
  if (AsciiStartsWithIgnoreCase(entry.path, kSystemUpdatePrefix)) return false;
  if (xex_only && !AsciiEqualsIgnoreCase(entry.path, kDefaultXex)) return false;
  return true;
}

bool HasDiscSize(const std::filesystem::path& path, std::uint32_t size) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  const std::uintmax_t existing = std::filesystem::file_size(path, ec);
  return !ec && existing == size;
}

// A relative output path as Windows compares file names: letters without
// regard to case, "/" as "\\".
std::filesystem::path::string_type FoldedName(const std::filesystem::path& relative) {
  std::filesystem::path::string_type folded = relative.native();
  for (auto& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<std::filesystem::path::value_type>(c - 'A' + 'a');
    } else if (c == '/') {
      c = '\\';
    } else if constexpr (sizeof(c) > 1) {
      c = static_cast<std::filesystem::path::value_type>(std::towlower(static_cast<wint_t>(c)));
    }
  }
  return folded;
}

// The files an extraction writes, in walk order. Two disc names can land on
// one file: names that differ only in case, or an escaped name and a real
// one ("a?b" and "a%3Fb"). The first keeps the file; the later ones are left
// out and listed in `duplicates`, so no file is silently overwritten (and
// "default.xex" stays the entry validation hashed).
std::vector<XdvdfsOutput> CollectTargets(const XdvdfsImage& image, bool xex_only,
                                         std::vector<std::string>* duplicates) {
  std::vector<XdvdfsOutput> targets;
  std::set<std::filesystem::path::string_type> taken;
  for (const XdvdfsEntry& entry : image.entries) {
    if (!IsTarget(entry, xex_only)) continue;
    std::optional<std::filesystem::path> relative = XdvdfsOutputRelativePath(entry.path);
    if (!relative) continue;
    if (!taken.insert(FoldedName(*relative)).second) {
      if (duplicates) duplicates->push_back(entry.path);
      continue;
    }
    targets.push_back({&entry, std::move(*relative)});
  }
  return targets;
}

// Bytes free for the caller on the drive of `folder`, or no value.
// libstdc++ on Windows reports a figure of 0 as uintmax_t(-1), as it does
// one it could not read; a drive whose capacity it did read then has nothing
// free.
std::optional<std::uint64_t> AvailableBytes(const std::filesystem::path& folder) {
  constexpr auto kUnknown = static_cast<std::uintmax_t>(-1);
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec || space.capacity == kUnknown) return std::nullopt;
  return space.available == kUnknown ? 0 : space.available;
}

// "Write failed while extracting <file>", with ": the disk is full (<n>
// free)" when the system said so (ENOSPC) or the drive has nothing left: the
// user then knows what to free. (A write that only part fits may fail with
// another code, as under Wine.)
std::string WriteFailedText(const std::filesystem::path& output, bool system_said_full) {
  std::string text = "Write failed while extracting " + PathToUtf8(output);
  const std::optional<std::uint64_t> available = AvailableBytes(output.parent_path());
  if (system_said_full || available == 0u) {
    text += ": the disk is full";
    if (available) text += " (" + ByteSizeText(*available) + " free)";
  }
  return text;
}

// Writes the entry's bytes into `output`, truncating it first, and returns its
// stream, which may still buffer the last bytes. On failure: no value, `error`
// set, and the file keeps what was written.
std::unique_ptr<std::ofstream> WriteOutputFile(
    std::istream& image_stream, std::uint64_t image_offset, const XdvdfsEntry& entry,
    const std::filesystem::path& output, char* buffer,
    const std::function<void(std::uint64_t copied)>& report_copied, std::string& error) {
  auto out = std::make_unique<std::ofstream>(output, std::ios::binary | std::ios::trunc);
  if (!out->is_open()) {
    error = "Failed to open output file for writing: " + PathToUtf8(output);
    return nullptr;
  }
  // The disc path, as the disc holds it: the output path may be renamed.
  const std::string eof_error = "Unexpected EOF while extracting " + entry.path;
  if (!SeekTo(image_stream, image_offset)) {
    error = eof_error;
    return nullptr;
  }
  std::uint64_t copied = 0;
  while (copied < entry.size) {
    const auto want = static_cast<std::streamsize>(
        std::min<std::uint64_t>(entry.size - copied, kExtractCopyBufferSize));
    image_stream.read(buffer, want);
    const std::streamsize got = image_stream.gcount();
    if (got <= 0) {
      error = eof_error;
      return nullptr;
    }
    errno = 0;
    out->write(buffer, got);
    if (out->fail()) {
      error = WriteFailedText(output, errno == ENOSPC);
      return nullptr;
    }
    copied += static_cast<std::uint64_t>(got);
    if (copied < entry.size) report_copied(copied);
  }
  return out;
}

}  // namespace

std::vector<XdvdfsOutput> XdvdfsExtractionOutputs(const XdvdfsImage& image, bool xex_only) {
  return CollectTargets(image, xex_only, nullptr);
}

std::vector<std::string> XdvdfsDuplicateOutputs(const XdvdfsImage& image, bool xex_only) {
  std::vector<std::string> duplicates;
  CollectTargets(image, xex_only, &duplicates);
  return duplicates;
}

std::optional<std::filesystem::path> XdvdfsOutputRelativePath(std::string_view disc_path) {
  std::filesystem::path relative;
  for (std::string_view component : SplitComponents(disc_path)) {
    if (IsUnsafeComponent(component)) return std::nullopt;
    if (!component.empty()) relative /= ComponentToPath(component);
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

// The resume rule (a file that has its disc size is complete) stays sound
// however a run ends (an error, a kill, a crash): an output file is truncated
// when opened and then only appended to, from the first byte to the last, so
// its size reaches the disc size only with the write that carries the last
// byte. Bytes still in a stream's buffer when the process dies are lost, and
// the file stays short. Nothing preallocates the file or writes past its end.
// The one case where the size may be right and the data not (a flush or
// close that fails after the bytes were accepted) removes the file. Nothing
// is synced to disk: this covers the process ending, not the power failing.
bool ExtractXdvdfsIso(const XdvdfsImage& image, const std::filesystem::path& destination,
                      bool xex_only, std::string& error, const ExtractProgressCallback& progress,
                      const CloseFileStep& close_file) {
  std::ifstream stream(image.iso_path, std::ios::binary);
  if (!stream.is_open()) {
    error = "Failed to open ISO for extraction: " + PathToUtf8(image.iso_path);
    return false;
  }

  // Each output file once: a file that waits for its close is never opened a
  // second time, and no disc name overwrites another's file.
  const std::vector<XdvdfsOutput> targets = XdvdfsExtractionOutputs(image, xex_only);
  std::uint64_t bytes_total = 0;
  for (const XdvdfsOutput& target : targets) bytes_total += target.entry->size;

  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) {
    error =
        "Failed to create extraction directory " + PathToUtf8(destination) + ": " + ec.message();
    return false;
  }

  const std::unique_ptr<char[]> buffer(new char[kExtractCopyBufferSize]);
  ExtractProgress report;
  report.files_total = targets.size();
  report.bytes_total = bytes_total;
  std::uint64_t bytes_before = 0;  // of the targets before the current one
  const auto report_copied = [&](std::uint64_t copied_of_current) {
    report.bytes_done = bytes_before + copied_of_current;
    if (progress) progress(report);
  };

  // One file (default.xex alone, say) gains nothing from closing threads.
  FileCloser closer(targets.size() > 1 ? kExtractCloserThreads : 0, kExtractMaxQueuedFiles,
                    close_file);
  std::string copy_error;
  std::filesystem::path last_parent;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // A file before this one could not be closed: stop here.
    if (closer.Failed()) break;
    const XdvdfsEntry& entry = *targets[i].entry;
    if (i > 0) bytes_before += targets[i - 1].entry->size;
    report.files_done = i;
    report.current = entry.path;
    report_copied(0);

    const std::filesystem::path output = destination / targets[i].relative_path;
    if (HasDiscSize(output, entry.size)) continue;

    // Files come in walk order, so most share the folder of the one before.
    std::filesystem::path parent = output.parent_path();
    if (parent.native() != last_parent.native()) {
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        copy_error = "Failed to create directory for " + PathToUtf8(output) + ": " + ec.message();
        break;
      }
      last_parent = std::move(parent);
    }

    std::unique_ptr<std::ofstream> out = WriteOutputFile(
        stream, image.FileOffset(entry), entry, output, buffer.get(), report_copied, copy_error);
    if (!out) break;
    closer.Submit({std::move(out), output, i});
  }

  // Every queued file is closed before anything is reported. A file that
  // could not be closed comes before the one this thread stopped at.
  if (const std::optional<FileCloseError> close_error = closer.Finish()) {
    error = WriteFailedText(close_error->path, close_error->disk_full);
    return false;
  }
  if (!copy_error.empty()) {
    error = copy_error;
    return false;
  }

  report.files_done = report.files_total;
  report.bytes_done = bytes_total;
  report.current = "done";
  if (progress) progress(report);
  return true;
}

}  // namespace brackenmoore::assets
