/*
 * Runs scanner_double.exe as a child process and learns what it does solely from its log file,
 * which is read anew for every query. The constructor returns once the log begins with "ready",
 * the scanner has exited or the wait has run out, so callers check running() before relying on it.
 * The destructor ends the process first and deletes the log last.
 */
#include "doubles/scanner_double_runner.h"

#include <fstream>

#include "app/command_line.h"
#include "app/program_runner.h"
#include "assets/text_encoding.h"

namespace brackenmoore {

namespace {

// Beside the test programs, outside every folder a test has it watch.
std::filesystem::path NewLogFile() {
  static LONG counter = 0;
  // The process id keeps test programs running side by side apart, the counter the objects within
  // one: process 1234 gets scanner-1234-1.log, then scanner-1234-2.log.
  return BinaryDirectory() / (L"scanner-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(InterlockedIncrement(&counter)) + L".log");
}

}  // namespace

ScannerDouble::ScannerDouble(const std::vector<std::filesystem::path>& folders, int hold_ms,
                             const std::vector<std::wstring>& left_alone)
    : log_(NewLogFile()) {
  const std::filesystem::path exe = BinaryDirectory() / L"scanner_double.exe";
  std::vector<std::wstring> args = {exe.native(), std::to_wstring(hold_ms), log_.native()};
  // The scanner stops looking for --leave at the first other argument, so these pairs must come
  // before the folders.
  for (const std::wstring& name : left_alone) {
    args.push_back(L"--leave");
    args.push_back(name);
  }
  for (const std::filesystem::path& folder : folders) args.push_back(folder.native());
  std::wstring command_line;
  for (const std::wstring& arg : args) {
    command_line += (command_line.empty() ? L"" : L" ") + QuoteWindowsArgument(arg);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // CreateProcessW may write to the command line, hence the mutable buffer. Starting suspended
  // puts the child in the job before it runs any code.
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process_)) {
    return;
  }
  // It ends with the test program, also when that one crashes.
  job_ = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  AssignProcessToJobObject(job_, process_.hProcess);
  ResumeThread(process_.hThread);
  // At most 200 rounds of 50 ms, about 10 seconds. Waiting on the process serves as the pause and
  // stops early when the scanner exits, as it does for a folder it cannot watch.
  for (int i = 0; i < 200 && !ready_; ++i) {
    const std::vector<std::string> lines = LogLines();
    ready_ = !lines.empty() && lines.front() == "ready";
    if (!ready_ && WaitForSingleObject(process_.hProcess, 50) == WAIT_OBJECT_0) break;
  }
}

ScannerDouble::~ScannerDouble() {
  if (process_.hProcess == nullptr) {
    DeleteFileW(log_.c_str());
    return;
  }
  TerminateProcess(process_.hProcess, 0);
  // Termination is asynchronous, and the log cannot be deleted while the scanner still has it
  // open.
  WaitForSingleObject(process_.hProcess, 10000);
  CloseHandle(process_.hProcess);
  CloseHandle(process_.hThread);
  if (job_ != nullptr) CloseHandle(job_);
  DeleteFileW(log_.c_str());
}

bool ScannerDouble::running() const {
  // ready_ is tested first because there is no process handle when the start failed.
  return ready_ && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

std::vector<std::string> ScannerDouble::LogLines() const {
  std::vector<std::string> lines;
  std::ifstream in(log_, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ScannerDouble::HeldFiles() const {
  std::vector<std::string> lines = LogLines();
  if (!lines.empty() && lines.front() == "ready") lines.erase(lines.begin());
  return lines;
}

// A file already let go still counts, since its log line stays. Case is ignored, but `file` must
// otherwise be spelled as the watched folder was given, plus the path below it. The log is checked
// at least once, even with a timeout of 0.
bool ScannerDouble::WaitUntilHeld(const std::filesystem::path& file, DWORD timeout_ms) const {
  const std::string wanted = assets::PathToUtf8(file);
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  do {
    for (const std::string& held : HeldFiles()) {
      if (CompareStringOrdinal(assets::Utf8ToWide(held).c_str(), -1,
                               assets::Utf8ToWide(wanted).c_str(), -1, TRUE) == CSTR_EQUAL) {
        return true;
      }
    }
    Sleep(20);
  } while (GetTickCount64() < deadline);
  return false;
}

}  // namespace brackenmoore
