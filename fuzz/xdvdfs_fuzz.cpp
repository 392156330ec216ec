// Arbitrary bytes as a disc image: open it, validate it and extract
// default.xex from it. None of it may crash, hang or write outside the
// extraction folder.
//
// The first input byte picks the layout. Odd: the rest is the whole image
// file. Even: the rest is laid out as a raw partition, so the fuzzer steers
// the tables and files instead of first having to guess the magic: the
// volume descriptor magic is written at byte 65,536, followed by the next 8
// input bytes (root table sector and size); the input after those starts at
// sector 33, where a root table usually lives.
//
// Random bytes rarely make a table the reader follows, so when the first
// corpus folder on the command line is empty the target writes two seeds
// into it: a small game tree (with a shared table and a system-update folder)
// and an image whose empty folder is a 0xFF-filled table.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "assets/asset_manager.h"
#include "assets/xdvdfs.h"

namespace {

namespace fs = std::filesystem;
using namespace brackenmoore::assets;

class WorkFolder {
 public:
  WorkFolder() {
    path_ = fs::temp_directory_path() / ("bm-xdvdfs-fuzz-" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(path_, ec);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteImage(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (size == 0) return;
  const bool raw = (data[0] & 1) != 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  std::size_t rest_size = size - 1;
  if (raw) {
    out.write(rest, static_cast<std::streamsize>(rest_size));
    return;
  }
  const std::size_t root_fields = rest_size < 8 ? rest_size : 8;
  out.seekp(static_cast<std::streamoff>(kXdvdfsHeaderOffset));
  out.write(kXdvdfsMagic.data(), static_cast<std::streamsize>(kXdvdfsMagic.size()));
  out.write(rest, static_cast<std::streamsize>(root_fields));
  rest += root_fields;
  rest_size -= root_fields;
  out.seekp(static_cast<std::streamoff>(kXdvdfsMinImageSize));
  out.write(rest, static_cast<std::streamsize>(rest_size));
  out.close();
  std::error_code ec;
  if (fs::file_size(file, ec) < kXdvdfsMinImageSize && !ec) {
    fs::resize_file(file, kXdvdfsMinImageSize, ec);
  }
}

void PutLe(std::string& out, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One directory entry at `offset` of `table`; links in 4-byte units.
void PutEntry(std::string& table, std::size_t offset, std::uint16_t left, std::uint16_t right,
              std::uint32_t sector, std::uint32_t size, bool dir, std::string_view name) {
  PutLe(table, offset, left, 2);
  PutLe(table, offset + 2, right, 2);
  PutLe(table, offset + 4, sector, 4);
  PutLe(table, offset + 8, size, 4);
  table[offset + 12] = static_cast<char>(dir ? 0x10 : 0x80);
  table[offset + 13] = static_cast<char>(name.size());
  std::memcpy(table.data() + offset + 14, name.data(), name.size());
}

// An input of the even layout: root table at sector 33, `sectors` from there on.
std::string EvenLayoutSeed(std::uint32_t root_size, const std::string& sectors) {
  std::string seed(9, '\0');
  PutLe(seed, 1, 33, 4);
  PutLe(seed, 5, root_size, 4);
  return seed + sectors;
}

std::string GameSeed() {
  constexpr std::uint32_t kSector = 2048;
  // Sectors 33 (root), 34 (BrackenmooreGame), 35 (a table three folders
  // share), 36 (an empty folder), 37-38 (default.xex).
  std::string root(kSector, '\xFF');
  PutEntry(root, 0, 8, 16, 37, 4096, false, "default.xex");
  PutEntry(root, 32, 0, 0, 34, kSector, true, "BrackenmooreGame");
  PutEntry(root, 64, 0, 0, 35, kSector, true, "$SystemUpdate");
  std::string game(kSector, '\xFF');
  PutEntry(game, 0, 8, 16, 35, kSector, true, "CookedXenon");
  PutEntry(game, 32, 0, 0, 35, kSector, true, "Movies");
  PutEntry(game, 64, 0, 0, 36, kSector, true, "Localization");
  std::string shared(kSector, '\xFF');
  PutEntry(shared, 0, 0, 8, 37, 16, false, "Package.xxx");
  PutEntry(shared, 32, 0, 0, 37, 16, false, "Intro.bik");
  const std::string empty(kSector, '\xFF');
  std::string xex(2 * kSector, 'x');
  std::memcpy(xex.data(), "XEX2", 4);
  return EvenLayoutSeed(kSector, root + game + shared + empty + xex);
}

std::string EmptyFolderSeed() {
  std::string root(2048, '\xFF');
  PutEntry(root, 0, 0, 0, 34, 2048, true, "Empty");
  return EvenLayoutSeed(2048, root + std::string(2048, '\xFF'));
}

void WriteSeed(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (arg[0] == '-') continue;
    std::error_code ec;
    fs::create_directories(arg, ec);
    if (!ec && fs::is_empty(arg, ec) && !ec) {
      WriteSeed(fs::path(arg) / "seed-game", GameSeed());
      WriteSeed(fs::path(arg) / "seed-empty-folder", EmptyFolderSeed());
    }
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const WorkFolder work;
  const fs::path iso = work.path() / "image.iso";
  const fs::path out = work.path() / "out";
  WriteImage(iso, data, size);

  const XdvdfsResult opened = OpenXdvdfsIso(iso);
  const ValidationReport report = ValidateGameSource(iso);
  // An image that does not open is reported with exactly the open's message.
  if (!opened.ok && (report.errors.size() != 1 || report.errors[0] != opened.error)) {
    __builtin_trap();
  }

  if (opened.ok) {
    std::string error;
    ExtractXdvdfsIso(opened.image, out, /*xex_only=*/true, error);
    // Nothing but default.xex may ever appear in the folder.
    std::error_code ec;
    for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
      if (!AsciiEqualsIgnoreCase(it->path().filename().string(), "default.xex")) __builtin_trap();
    }
    fs::remove_all(out, ec);
  }
  return 0;
}
