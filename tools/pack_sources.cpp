// Build-time tool: turns the ZIP that `cmake -E tar --format=zip` writes into
// the archive the program embeds, and writes it out as a C++ header.
//
//   pack_sources <raw.zip> <packed.zip> <header.h>
//
// The raw archive differs between two checkouts of the same tree: its entries
// carry extra fields with each file's access and change times, owner ids,
// Unix permission bits and data descriptors. Every entry is rewritten with no
// extra field, no data descriptor, the fixed time 2025-01-01 00:00:00 and
// fixed attributes, so the same file contents always give the same bytes.
// The header holds the bytes and their SHA-256 (the sources fingerprint).
//
// Runs on the build host, so it uses only the standard library and the
// project's own SHA-256.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "assets/sha256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8Names = 0x0800;
// 2025-01-01 00:00:00 in MS-DOS form: date ((2025 - 1980) << 9 | 1 << 5 | 1).
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = ((2025 - 1980) << 9) | (1 << 5) | 1;
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, ZIP 2.0
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint32_t kRegularFileAttributes = 0100644u << 16;

struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t local_offset = 0;
};

bool Fail(const std::string& message) {
  std::fprintf(stderr, "pack_sources: %s\n", message.c_str());
  return false;
}

std::uint32_t Read(const Bytes& data, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | data[at + static_cast<std::size_t>(i)];
  return value;
}

void Put(Bytes& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool ReadEntries(const Bytes& zip, std::vector<Entry>& entries) {
  if (zip.size() < 22) return Fail("archive too small");
  std::size_t end = zip.size() - 22;
  while (Read(zip, end, 4) != kEndSignature) {
    if (end == 0) return Fail("no end of central directory record");
    --end;
  }
  const std::uint32_t count = Read(zip, end + 10, 2);
  std::size_t at = Read(zip, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || Read(zip, at, 4) != kCentralHeaderSignature) {
      return Fail("bad central directory entry");
    }
    Entry entry;
    entry.flags = static_cast<std::uint16_t>(Read(zip, at + 8, 2));
    entry.method = static_cast<std::uint16_t>(Read(zip, at + 10, 2));
    entry.crc = Read(zip, at + 16, 4);
    entry.compressed_size = Read(zip, at + 20, 4);
    entry.size = Read(zip, at + 24, 4);
    const std::size_t name_len = Read(zip, at + 28, 2);
    const std::size_t extra_len = Read(zip, at + 30, 2);
    const std::size_t comment_len = Read(zip, at + 32, 2);
    entry.local_offset = Read(zip, at + 42, 4);
    if (at + 46 + name_len > zip.size()) return Fail("bad entry name");
    entry.name.assign(zip.begin() + static_cast<std::ptrdiff_t>(at + 46),
                      zip.begin() + static_cast<std::ptrdiff_t>(at + 46 + name_len));
    if (entry.compressed_size == 0xFFFFFFFFu || entry.size == 0xFFFFFFFFu ||
        entry.local_offset == 0xFFFFFFFFu) {
      return Fail("ZIP64 entries are not supported: " + entry.name);
    }
    if (entry.name.empty() || entry.name.back() == '/') {
      return Fail("folder entries are not packed: " + entry.name);
    }
    if (entry.method != kMethodDeflate) return Fail("entry is not deflated: " + entry.name);
    entries.push_back(entry);
    at += 46 + name_len + extra_len + comment_len;
  }
  return true;
}

// The fields local and central headers share, from "version needed" to the
// (always empty) extra field's length.
void PutEntryFields(Bytes& out, const Entry& entry) {
  Put(out, kVersionNeeded, 2);
  Put(out, entry.flags & kFlagUtf8Names, 2);
  Put(out, kMethodDeflate, 2);
  Put(out, kDosTime, 2);
  Put(out, kDosDate, 2);
  Put(out, entry.crc, 4);
  Put(out, entry.compressed_size, 4);
  Put(out, entry.size, 4);
  Put(out, static_cast<std::uint32_t>(entry.name.size()), 2);
  Put(out, 0, 2);  // extra field length
}

bool Repack(const Bytes& zip, const std::vector<Entry>& entries, Bytes& out) {
  std::vector<std::uint32_t> offsets;
  for (const Entry& entry : entries) {
    const std::size_t at = entry.local_offset;
    if (at + 30 > zip.size() || Read(zip, at, 4) != kLocalHeaderSignature) {
      return Fail("bad local header: " + entry.name);
    }
    const std::size_t data_at = at + 30 + Read(zip, at + 26, 2) + Read(zip, at + 28, 2);
    if (data_at + entry.compressed_size > zip.size()) return Fail("truncated data: " + entry.name);
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    Put(out, kLocalHeaderSignature, 4);
    PutEntryFields(out, entry);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.insert(out.end(), zip.begin() + static_cast<std::ptrdiff_t>(data_at),
               zip.begin() + static_cast<std::ptrdiff_t>(data_at + entry.compressed_size));
  }
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    Put(out, kCentralHeaderSignature, 4);
    Put(out, kVersionMadeBy, 2);
    PutEntryFields(out, entry);
    Put(out, 0, 2);  // comment length
    Put(out, 0, 2);  // disk number
    Put(out, 0, 2);  // internal attributes
    Put(out, kRegularFileAttributes, 4);
    Put(out, offsets[i], 4);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
  }
  const std::uint32_t directory_size = static_cast<std::uint32_t>(out.size()) - directory_offset;
  Put(out, kEndSignature, 4);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, static_cast<std::uint32_t>(entries.size()), 2);
  Put(out, static_cast<std::uint32_t>(entries.size()), 2);
  Put(out, directory_size, 4);
  Put(out, directory_offset, 4);
  Put(out, 0, 2);  // no archive comment
  return true;
}

std::string HeaderText(const Bytes& zip, const std::string& fingerprint) {
  std::ostringstream text;
  text << "// Generated by pack_sources from the game source tree. Do not edit.\n"
          "#pragma once\n\n#include <cstddef>\n\nnamespace brackenmoore {\n\n"
          "inline constexpr char kSourcesFingerprint[] = \""
       << fingerprint
       << "\";\n\n"
          "inline constexpr std::size_t kEmbeddedSourceArchiveSize = "
       << zip.size()
       << ";\n\n"
          "inline constexpr unsigned char kEmbeddedSourceArchive[kEmbeddedSourceArchiveSize] = {";
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < zip.size(); ++i) {
    text << (i % 16 == 0 ? "\n    " : " ") << "0x" << kHex[zip[i] >> 4] << kHex[zip[i] & 15] << ',';
  }
  text << "\n};\n\n}  // namespace brackenmoore\n";
  return text.str();
}

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out) || Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pack_sources <raw.zip> <packed.zip> <header.h>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]), 1;
  const Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<Entry> entries;
  Bytes packed;
  if (!ReadEntries(raw, entries) || !Repack(raw, entries, packed)) return 1;

  brackenmoore::assets::Sha256 hasher;
  hasher.Update(packed.data(), packed.size());
  const std::string fingerprint = hasher.FinalizeHex();
  const std::string header = HeaderText(packed, fingerprint);
  if (!WriteFile(argv[2], packed.data(), packed.size()) ||
      !WriteFile(argv[3], header.data(), header.size())) {
    return 1;
  }
  return 0;
}
