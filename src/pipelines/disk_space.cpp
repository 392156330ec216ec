/*
 * Adds up the bytes an extraction has yet to write, from the disc image's own file list, and
 * compares a needed size with the free space on the target drive. What cannot be read does not
 * stop a run here: an unreadable image counts as zero bytes and an unreadable drive passes the
 * check.
 */
#include "pipelines/disk_space.h"

#include <windows.h>

#include <optional>
#include <system_error>

#include "assets/byte_size.h"
#include "assets/xdvdfs.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace brackenmoore {

namespace {

// Free bytes for the caller on the drive of `folder`.
std::optional<std::uint64_t> FreeBytesAt(const std::filesystem::path& folder) {
  // The free space query needs a folder that exists, so this climbs to the nearest one. A root is
  // its own parent, which ends the loop when the drive itself is missing.
  std::filesystem::path existing = AbsolutePath(folder);
  while (!existing.empty() && !IsFolderAt(existing) && existing.parent_path() != existing) {
    existing = existing.parent_path();
  }
  ULARGE_INTEGER available{};
  if (existing.empty() ||
      !GetDiskFreeSpaceExW(ExtendedLengthPath(existing).c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return available.QuadPart;
}

std::uint64_t SizeOnDisk(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(ExtendedLengthPath(file).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return UINT64_MAX;  // nothing usable there
  }
  // Widened before the shift, which would otherwise push a 32-bit half out entirely: high 1 and
  // low 5 give 4294967301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

std::uint64_t GameDataBytesNeeded(const std::filesystem::path& game_source,
                                  const std::filesystem::path& game_data, bool xex_only) {
  if (!IsRegularFileAt(game_source)) return 0;
  const assets::XdvdfsResult opened = assets::OpenXdvdfsIso(game_source);
  if (!opened.ok) return 0;
  std::uint64_t needed = 0;
  // What the extraction writes, less the files already there with their disc
  // size, which it skips.
  for (const assets::XdvdfsOutput& output :
       assets::XdvdfsExtractionOutputs(opened.image, xex_only)) {
    // A partly written file counts in full: with 300 of 1000 bytes present, 1000 is added, not
    // 700.
    if (SizeOnDisk(game_data / output.relative_path) == output.entry->size) continue;
    needed += output.entry->size;
  }
  return needed;
}

bool CheckFreeSpace(const std::filesystem::path& folder, std::uint64_t needed, std::string& error) {
  if (needed == 0) return true;
  const std::optional<std::uint64_t> free_bytes = FreeBytesAt(folder);
  // Past this line free_bytes holds a value, so it can be dereferenced below.
  if (!free_bytes || *free_bytes >= needed) return true;
  std::string needed_text = assets::ByteSizeText(needed);
  std::string free_text = assets::ByteSizeText(*free_bytes);
  if (needed_text == free_text) {  // "6.7 GiB needed, 6.7 GiB free" would say nothing
    needed_text = assets::ByteCountText(needed);
    free_text = assets::ByteCountText(*free_bytes);
  }
  error = "Not enough free space in " + PathToUtf8(folder) + ": " + needed_text + " needed, " +
          free_text + " free.";
  return false;
}

std::string FullDriveAdvice(const std::filesystem::path& folder) {
  // Less than this left after a failed build means the build ran out of room.
  constexpr std::uint64_t kNearlyFull = 16 * 1024 * 1024;
  std::string full;
  // The space check supplies the wording: 10 MiB free fills the text, while 16 MiB or an
  // unreadable drive gives no advice.
  if (CheckFreeSpace(folder, kNearlyFull, full)) return {};
  return " " + full + " Free space on that drive and run Setup again.";
}

bool CheckWritableFolder(const std::filesystem::path& folder, std::string& error) {
  std::string system_error;
  if (CanMakeFilesIn(folder, system_error)) return true;
  error = "Cannot write to " + PathToUtf8(folder) + ": " + system_error;
  return false;
}

}  // namespace brackenmoore
