#include "pipelines/disk_space.h"

#include <windows.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "assets/xdvdfs.h"
#include "platform/file_system.h"
#include "platform/locations.h"
#include "platform/text.h"

namespace brackenmoore {

namespace {

constexpr char kSystemUpdatePrefix[] = "$SystemUpdate/";

// Free bytes for the caller on the drive of `folder`. The variable
// BM_TEST_FREE_BYTES stands in for the drive's answer, so tests can show a
// full disk without filling one.
std::optional<std::uint64_t> FreeBytesAt(const std::filesystem::path& folder) {
  if (auto stand_in = ReadEnvironmentVariable(L"BM_TEST_FREE_BYTES")) {
    return std::wcstoull(stand_in->c_str(), nullptr, 10);
  }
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
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

std::uint64_t GameDataBytesNeeded(const std::filesystem::path& game_source,
                                  const std::filesystem::path& game_data, bool xex_only) {
  if (!IsRegularFileAt(game_source)) return 0;
  const assets::XdvdfsResult opened = assets::OpenXdvdfsIso(game_source);
  if (!opened.ok) return 0;
  std::uint64_t needed = 0;
  // The extraction's own rule: its targets, skipping files already there
  // with their disc size.
  for (const assets::XdvdfsEntry& entry : opened.image.entries) {
    if (entry.is_dir || assets::AsciiStartsWithIgnoreCase(entry.path, kSystemUpdatePrefix)) {
      continue;
    }
    if (xex_only && !assets::AsciiEqualsIgnoreCase(entry.path, "default.xex")) continue;
    const std::optional<std::filesystem::path> relative =
        assets::XdvdfsOutputRelativePath(entry.path);
    if (!relative) continue;
    if (SizeOnDisk(game_data / *relative) == entry.size) continue;
    needed += entry.size;
  }
  return needed;
}

std::string GibText(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return text;
}

bool CheckFreeSpace(const std::filesystem::path& folder, std::uint64_t needed, std::string& error) {
  if (needed == 0) return true;
  const std::optional<std::uint64_t> free_bytes = FreeBytesAt(folder);
  if (!free_bytes || *free_bytes >= needed) return true;
  error = "Not enough free space in " + PathToUtf8(folder) + ": " + GibText(needed) +
          " GiB needed, " + GibText(*free_bytes) + " GiB free.";
  return false;
}

}  // namespace brackenmoore
