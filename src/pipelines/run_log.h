#pragma once

// The setup log: one file per data or install folder to which every run
// appends what it reported, so a failed run can be read, and attached to a
// bug report, after the window or the launcher is gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brackenmoore {

inline constexpr wchar_t kRunLogName[] = L"setup.log";
inline constexpr wchar_t kOldRunLogName[] = L"setup.old.log";
// A log past this size is renamed to setup.old.log before a new run starts.
inline constexpr std::uint64_t kRunLogRotateBytes = 4ull * 1024 * 1024;

// The program's version, as its build names it.
std::string_view ProgramVersion();

struct RunLog {
  std::filesystem::path file;
  struct Closer {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Closer> handle;  // empty when the file cannot be written
  // Told once, with the whole message, when writing first fails.
  std::function<void(const std::string&)> on_failure;
  bool failure_told = false;
};

// Opens <folder>\setup.log for appending (UTF-8, CR LF lines), moving one
// larger than kRunLogRotateBytes to setup.old.log first, and writes the run's
// header: the date and time in ISO 8601 (UTC), the program version, the
// sources fingerprint and `run`, the command line or the window's options.
// A log that cannot be written changes nothing else: `on_failure` hears of it
// once and the run goes on.
RunLog OpenRunLog(const std::filesystem::path& folder, std::string_view sources_fingerprint,
                  std::string_view run, std::function<void(const std::string&)> on_failure);

// Appends one line (more when `line` holds line feeds) as the window shows
// it: bytes that are not UTF-8 become U+FFFD, so the file stays UTF-8.
void AppendRunLog(RunLog& log, std::string_view line);

// The run's last line: "=== Outcome: success" or "=== Outcome: failure", then
// the final text.
void CloseRunLog(RunLog& log, bool success, std::string_view text);

}  // namespace brackenmoore
