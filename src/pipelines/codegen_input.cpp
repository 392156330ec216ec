#include "pipelines/codegen_input.h"

#include <windows.h>

#include <system_error>

#include "assets/sha256.h"
#include "assets/xdvdfs.h"
#include "platform/system_error_text.h"

namespace brackenmoore {

bool PlaceXexForCodegen(const assets::ValidationReport& report, const std::filesystem::path& folder,
                        std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows in the next step
  if (report.source_kind == assets::SourceKind::kIsoFile) {
    assets::XdvdfsResult opened = assets::OpenXdvdfsIso(report.resolved_source);
    std::string extract_error;
    if (!opened.ok) {
      error = "Failed to extract default.xex: " + opened.error;
      return false;
    }
    // Extraction keeps a file that already has the right size; a default.xex
    // left from another image of the same size must not be kept.
    std::filesystem::remove(folder / L"default.xex", ec);
    if (!assets::ExtractXdvdfsIso(opened.image, folder, /*xex_only=*/true, extract_error)) {
      error = "Failed to extract default.xex: " + extract_error;
      return false;
    }
    return true;
  }
  const std::filesystem::path source = report.resolved_source / L"default.xex";
  const std::filesystem::path target = folder / L"default.xex";
  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
    error = "Failed to copy default.xex for codegen: " + SystemErrorMessage(GetLastError());
    return false;
  }
  return true;
}

bool KeepOnlyValidatedXex(const assets::ValidationReport& report,
                          const std::filesystem::path& folder) {
  const std::filesystem::path xex = folder / L"default.xex";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(xex, ec)) return false;
  if (!report.xex_sha256.empty() && assets::ComputeFileSha256(xex) == report.xex_sha256) {
    return true;
  }
  std::filesystem::remove(xex, ec);  // a failure shows when extraction writes it
  return false;
}

}  // namespace brackenmoore
