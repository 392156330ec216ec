#include "pipelines/codegen_input.h"

#include <windows.h>

#include <optional>
#include <system_error>
#include <vector>

#include "assets/sha256.h"
#include "assets/xdvdfs.h"
#include "platform/file_system.h"
#include "platform/system_error_text.h"
#include "platform/text.h"

namespace brackenmoore {

namespace {

// The bytes validation hashed: the entry FindFile returns from an image (the
// first root "default.xex" under case folding, even when the disc holds
// more), or the file of an extracted folder.
std::optional<std::string> ReadValidatedXexBytes(const assets::ValidationReport& report,
                                                 std::string& error) {
  if (report.source_kind == assets::SourceKind::kIsoFile) {
    const assets::XdvdfsResult opened = assets::OpenXdvdfsIso(report.resolved_source);
    if (!opened.ok) {
      error = opened.error;
      return std::nullopt;
    }
    const assets::XdvdfsEntry* entry = opened.image.FindFile("default.xex");
    std::optional<std::vector<std::uint8_t>> data;
    if (entry != nullptr) data = assets::ReadXdvdfsEntryHead(opened.image, *entry, entry->size);
    if (!data) {
      error = "Failed to read default.xex from " + PathToUtf8(report.resolved_source);
      return std::nullopt;
    }
    return std::string(data->begin(), data->end());
  }
  // Read through Win32 for the system's own words when it cannot be.
  const std::filesystem::path source = report.resolved_source / L"default.xex";
  HANDLE file = CreateFileW(ExtendedLengthPath(source).c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = SystemErrorMessage(GetLastError());
    return std::nullopt;
  }
  std::string bytes;
  char chunk[64 * 1024];
  DWORD got = 0;
  BOOL read = FALSE;
  while ((read = ReadFile(file, chunk, sizeof(chunk), &got, nullptr)) && got > 0) {
    bytes.append(chunk, got);
  }
  const DWORD read_error = GetLastError();
  CloseHandle(file);
  if (!read) {
    error = SystemErrorMessage(read_error);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

bool PlaceValidatedXex(const assets::ValidationReport& report, const std::filesystem::path& folder,
                       std::string& error) {
  std::optional<std::string> bytes = ReadValidatedXexBytes(report, error);
  if (!bytes) return false;
  assets::Sha256 hash;
  hash.Update(bytes->data(), bytes->size());
  const std::string digest = hash.FinalizeHex();
  if (digest != report.xex_sha256) {
    error = "default.xex changed after it was validated (SHA-256 " + digest +
            " instead of " + report.xex_sha256 + "); check the game files and try again.";
    return false;
  }

  std::string folder_error;
  if (!CreateFolderTree(folder, folder_error)) {
    error = "Failed to create extraction directory " + PathToUtf8(folder) + ": " + folder_error;
    return false;
  }
  // Written beside the target and renamed over it: a stopped run never
  // leaves a partial default.xex with the name of a complete one.
  const std::filesystem::path target = folder / L"default.xex";
  const std::filesystem::path partial = folder / L"default.xex.partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = SystemErrorMessage(GetLastError());
    return false;
  }
  DWORD written = 0;
  const bool wrote = WriteFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &written,
                               nullptr) &&
                     written == bytes->size();
  const DWORD write_error = GetLastError();
  CloseHandle(file);
  const DWORD code = wrote ? MoveFileReplacing(partial, target) : write_error;
  if (code != ERROR_SUCCESS) {
    error = SystemErrorMessage(code);
    DeleteFileIfPresent(partial);
    return false;
  }
  return true;
}

bool PlaceXexForCodegen(const assets::ValidationReport& report, const std::filesystem::path& folder,
                        std::string& error) {
  std::string detail;
  if (PlaceValidatedXex(report, folder, detail)) return true;
  // A folder's default.xex is copied, and whatever stops the copy is named
  // by the system's message (or by the check against the validated digest).
  const bool image = report.source_kind == assets::SourceKind::kIsoFile;
  error = (image ? "Failed to extract default.xex: " : "Failed to copy default.xex for codegen: ") +
          detail;
  return false;
}

bool LockWorkspace(const std::filesystem::path& workspace, FileLock& lock, std::string& error) {
  std::filesystem::path lock_file = workspace;
  lock_file += L".lock";
  std::string folder_error;
  CreateFolderTree(lock_file.parent_path(), folder_error);  // a failure shows in the next step
  bool held_elsewhere = false;
  std::string lock_error;
  if (AcquireFileLock(lock_file, lock, lock_error, held_elsewhere)) return true;
  error = held_elsewhere ? "Another BrackenmooreRecomp Setup run is building in " +
                               PathToUtf8(workspace) +
                               "; wait until it has finished and try again."
                         : "Failed to lock the build workspace " + PathToUtf8(lock_file) + ": " +
                               lock_error;
  return false;
}

bool KeepOnlyValidatedXex(const assets::ValidationReport& report,
                          const std::filesystem::path& folder) {
  const std::filesystem::path xex = folder / L"default.xex";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(xex, ec)) return false;
  if (!report.xex_sha256.empty() && assets::ComputeFileSha256(xex) == report.xex_sha256) {
    return true;
  }
  DeleteFileIfPresent(xex);  // a failure shows when extraction writes it
  return false;
}

}  // namespace brackenmoore
