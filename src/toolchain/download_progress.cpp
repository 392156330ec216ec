/*
 * Turns the output lines of a running download into log lines and progress calls. The callback
 * from DownloadLineHandler passes each non-empty line to HandleDownloadLine, which recognises
 * progress and completion records and hands their numbers to HandleProgress. What was last logged
 * and shown lives in one DownloadReport, which thins out both kinds of report. Lines that are not
 * well-formed records go to the log unchanged.
 */
#include "toolchain/download_progress.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace brackenmoore {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kUnknownTotalLogStep = 32 * kMiB;

std::string OneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// The decimal number at the start of `text`, with what follows it.
std::optional<std::uint64_t> TakeNumber(std::string_view& text) {
  size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    ++digits;
  }
  // Longer numbers may have wrapped around and are refused, with `text` left as it was. Eighteen
  // digits also leave room for the `received * 10` in HandleProgress.
  if (digits == 0 || digits > 18) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string SecondsText(std::uint64_t milliseconds) {
  const double seconds = static_cast<double>(milliseconds) / 1000.0;
  // From ten seconds on, rounded to whole seconds: 12500 ms gives "13 s", 9400 ms "9.4 s".
  if (seconds >= 10) return std::to_string(static_cast<long long>(seconds + 0.5)) + " s";
  return OneDecimal(seconds) + " s";
}

void Send(const LogCallback& log, const std::string& line) {
  if (log) log(line);
}

// `done`: the file is complete; its own log line follows.
void HandleProgress(DownloadReport& report, std::uint64_t received, std::uint64_t total, bool done,
                    std::chrono::steady_clock::time_point now, const LogCallback& log,
                    const StageProgressCallback& progress) {
  const DownloadStage& stage = report.stage;
  const std::string amount = DownloadAmountText(received, total);
  if (done) {
    // Shown whole already by the last record.
    if (report.shown && report.shown_fraction >= stage.to) return;
  } else if (total > 0) {
    // Full tenths, rounded down: 35 of 100 bytes gives 3, logged as 30 %. A jump over several
    // tenths logs one line, and more bytes than announced stay at 100 %.
    const int tenths = static_cast<int>(std::min<std::uint64_t>(received * 10 / total, 10));
    if (tenths > report.logged_tenths) {
      report.logged_tenths = tenths;
      Send(log, stage.tag + "Downloaded " + std::to_string(tenths * 10) + " % (" + amount + ")");
    }
  } else if (received >= report.logged_bytes + kUnknownTotalLogStep) {
    // Rounded down to a multiple of the step, so late records do not shift the marks: a line at 70
    // MiB stores 64, and the next is due at 96.
    report.logged_bytes = received - received % kUnknownTotalLogStep;
    Send(log, stage.tag + "Downloaded " + amount);
  }

  // The record that completes the file skips the minimum interval; otherwise the display could
  // stop short of the stage's end.
  const bool whole = total > 0 && received >= total;
  if (!progress || (report.shown && !whole && now - report.shown_time < kDownloadShowInterval)) {
    return;
  }
  double fraction = stage.from;
  if (total > 0) {
    const double part = std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
    fraction = stage.from + (stage.to - stage.from) * part;
  }
  // The shown fraction never falls, even when a download starts over: in a stage from 0.2 to 0.6,
  // half the file shows 0.4, and a restart at 10 % (0.24) still shows 0.4.
  fraction = std::max(fraction, report.shown_fraction);
  report.shown = true;
  report.shown_time = now;
  report.shown_fraction = fraction;
  progress(fraction, stage.caption + " " + amount);
}

}  // namespace

std::string DownloadAmountText(std::uint64_t received, std::uint64_t total) {
  // The larger number picks the unit for both, so 512 KiB of 2 MiB reads "0.5 of 2.0 MiB". A total
  // of 0 means unknown and is left out.
  const bool mib = std::max(received, total) >= kMiB;
  const double unit = mib ? static_cast<double>(kMiB) : 1024.0;
  const char* name = mib ? " MiB" : " KiB";
  std::string text = OneDecimal(static_cast<double>(received) / unit);
  if (total > 0) text += " of " + OneDecimal(static_cast<double>(total) / unit);
  return text + name;
}

void HandleDownloadLine(DownloadReport& report, const std::string& line,
                        std::chrono::steady_clock::time_point now, const LogCallback& log,
                        const StageProgressCallback& progress) {
  std::string_view rest = line;
  if (StartsWith(rest, kDownloadProgressRecord)) {
    // sizeof counts the terminating null, hence the - 1; this works for a character array, not for
    // a pointer.
    rest.remove_prefix(sizeof(kDownloadProgressRecord) - 1);
    const std::optional<std::uint64_t> received = TakeNumber(rest);
    if (received && StartsWith(rest, " ")) {
      rest.remove_prefix(1);
      const std::optional<std::uint64_t> total = TakeNumber(rest);
      if (total && rest.empty()) {
        HandleProgress(report, *received, *total, false, now, log, progress);
        return;
      }
    }
  } else if (StartsWith(rest, kDownloadDoneRecord)) {
    rest.remove_prefix(sizeof(kDownloadDoneRecord) - 1);
    const std::optional<std::uint64_t> size = TakeNumber(rest);
    std::optional<std::uint64_t> milliseconds;
    if (size && StartsWith(rest, " ")) {
      rest.remove_prefix(1);
      milliseconds = TakeNumber(rest);
    }
    if (milliseconds && rest.empty()) {
      // The size serves as both received and total, which puts a non-empty file at the end of its
      // stage.
      HandleProgress(report, *size, *size, true, now, log, progress);
      Send(log, report.stage.tag + "Download complete: " + DownloadAmountText(*size, 0) + " in " +
                    SecondsText(*milliseconds) + ".");
      // A download fetched again from the start reports afresh.
      report.logged_tenths = 0;
      report.logged_bytes = 0;
      return;
    }
  }
  // Records with missing numbers or trailing text end up here too, and `line` is still whole
  // because only `rest` was shortened.
  Send(log, line);
}

LogCallback DownloadLineHandler(const DownloadStage& stage, const LogCallback& log,
                                const StageProgressCallback& progress) {
  // Shared, because std::function copies its target: all copies of the handler must update the
  // same report. Nothing locks it, so calls must not overlap.
  auto report = std::make_shared<DownloadReport>();
  report->stage = stage;
  return [report, log, progress](const std::string& line) {
    if (line.empty()) return;
    HandleDownloadLine(*report, line, std::chrono::steady_clock::now(), log, progress);
  };
}

}  // namespace brackenmoore
