#pragma once

// What a generated download script reports about its transfer, turned into
// what the user sees: a caption with the bytes so far for the status line or
// `--prepare`'s progress lines, a bar position within the step's own range,
// and a few log lines per download instead of a line per update. Portable.

#include <chrono>
#include <cstdint>
#include <string>

#include "toolchain/callbacks.h"

namespace brackenmoore {

// The records the scripts print: "[DOWNLOAD] <bytes> <total>" about once a
// second while bytes arrive (total 0 when unknown) and "[DOWNLOAD-DONE]
// <bytes> <milliseconds>" once the file is complete, with the time it took.
inline constexpr char kDownloadProgressRecord[] = "[DOWNLOAD] ";
inline constexpr char kDownloadDoneRecord[] = "[DOWNLOAD-DONE] ";

// One download step of a pipeline.
struct DownloadStage {
  double from = 0;      // the fraction of the whole job where the step starts
  double to = 0;        // where the next step starts
  std::string caption;  // "Downloading Corvane SDK v0.12.0..."
  std::string tag;      // of its log lines: "[SDK] ", "[TOOLS] "
};

// The state of one download's reporting.
struct DownloadReport {
  DownloadStage stage;
  bool shown = false;
  std::chrono::steady_clock::time_point shown_time{};
  double shown_fraction = 0;
  int logged_tenths = 0;           // of a known total
  std::uint64_t logged_bytes = 0;  // of an unknown total
};

// How often the caption changes at most while bytes arrive.
inline constexpr std::chrono::milliseconds kDownloadShowInterval{900};

// "12.5 of 48.0 MiB"; "12.5 MiB" when `total` is 0 (unknown). Below one
// MiB the unit is KiB.
std::string DownloadAmountText(std::uint64_t received, std::uint64_t total);

// Handles one output line of a download script at `now`. A progress record
// goes to `progress` (unset: not shown) as the stage's caption followed by the
// amount, at most once per kDownloadShowInterval, the fraction never going
// back; each tenth of a known total (every 32 MiB of an unknown one) gives one
// log line; the done record gives a last line with the size and the time.
// Every other line goes to `log` unchanged. Either callback may be unset.
void HandleDownloadLine(DownloadReport& report, const std::string& line,
                        std::chrono::steady_clock::time_point now, const LogCallback& log,
                        const StageProgressCallback& progress);

// A line callback for a download script's run that keeps its own
// DownloadReport and passes the non-empty lines to HandleDownloadLine.
LogCallback DownloadLineHandler(const DownloadStage& stage, const LogCallback& log,
                                const StageProgressCallback& progress);

}  // namespace brackenmoore
