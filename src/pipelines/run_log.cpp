#include "pipelines/run_log.h"

#include <windows.h>

#include <cstdio>
#include <ctime>

#include "platform/file_system.h"
#include "platform/system_error_text.h"
#include "platform/text.h"

namespace brackenmoore {

namespace {

void TellFailure(RunLog& log, DWORD code) {
  if (log.failure_told) return;
  log.failure_told = true;
  log.handle.reset();
  if (log.on_failure) {
    log.on_failure("Could not write the setup log " + PathToUtf8(log.file) + ": " +
                   SystemErrorMessage(code));
  }
}

std::string IsoTimeNow() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  return text;
}

}  // namespace

std::string_view ProgramVersion() {
#ifdef BM_PROGRAM_VERSION
  return BM_PROGRAM_VERSION;
#else
  return "unknown";
#endif
}

void RunLog::Closer::operator()(void* handle) const { CloseHandle(handle); }

RunLog OpenRunLog(const std::filesystem::path& folder, std::string_view sources_fingerprint,
                  std::string_view run, std::function<void(const std::string&)> on_failure) {
  RunLog log;
  log.file = folder / kRunLogName;
  log.on_failure = std::move(on_failure);
  std::string folder_error;
  CreateFolderTree(folder, folder_error);  // a failure shows when the file is opened

  const std::wstring file = ExtendedLengthPath(log.file);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) &&
      ((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) >
          kRunLogRotateBytes) {
    MoveFileReplacing(log.file, folder / kOldRunLogName);  // else it grows on
  }
  // Appending only: other runs' lines stay, and a reader may look at the
  // file while a run writes it. A scanner still reading what the last run
  // wrote is waited for.
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = RetryWhileFileHeld([&]() -> unsigned long {
    handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
  });
  if (handle == INVALID_HANDLE_VALUE) {
    TellFailure(log, code);
    return log;
  }
  log.handle.reset(handle);
  AppendRunLog(log, "=== " + IsoTimeNow() + " BrackenmooreRecomp Setup " +
                        std::string(ProgramVersion()) + ", sources " +
                        std::string(sources_fingerprint) + ": " + std::string(run));
  return log;
}

void AppendRunLog(RunLog& log, std::string_view line) {
  if (!log.handle) return;
  // The text the window shows: child output arrives as raw bytes, often in
  // the OEM code page, and the window decodes it as UTF-8 with U+FFFD for
  // what is not. The file gets that same text, so it is always UTF-8.
  const std::string shown = PathToUtf8(std::filesystem::path(Utf8ToWide(line)));
  std::string text;
  text.reserve(shown.size() + 2);
  for (const char c : shown) {
    if (c == '\r') continue;
    if (c == '\n') text += '\r';
    text += c;
  }
  text += "\r\n";
  DWORD written = 0;
  if (!WriteFile(log.handle.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                 nullptr) ||
      written != text.size()) {
    TellFailure(log, GetLastError());
  }
}

void CloseRunLog(RunLog& log, bool success, std::string_view text) {
  AppendRunLog(log, std::string("=== Outcome: ") + (success ? "success" : "failure") +
                        (text.empty() ? "" : ": ") + std::string(text));
  log.handle.reset();
}

}  // namespace brackenmoore
