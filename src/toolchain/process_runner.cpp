#include "toolchain/process_runner.h"

#include <windows.h>

#include "toolchain/output_lines.h"

namespace brackenmoore {

namespace {

// Set once at start-up, before any other thread exists; never closed, so it
// lives exactly as long as the process.
HANDLE g_child_job = nullptr;

constexpr DWORD kStreamBufferSize = 2048;
constexpr DWORD kCaptureBufferSize = 1024;
constexpr DWORD kCaptureExitWaitMs = 10000;

struct StartedChild {
  bool started = false;
  HANDLE output = nullptr;  // read end of the joined stdout/stderr pipe
  PROCESS_INFORMATION process{};
};

// This process's environment block with `extra` added; names compare without
// regard to case, as Windows does.
std::wstring EnvironmentBlockWith(const std::vector<EnvironmentVariable>& extra) {
  const auto same_name = [](const std::wstring& entry, const std::wstring& name) {
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()), name.c_str(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
  };
  std::wstring block;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text = entry;
      bool replaced = false;
      for (const EnvironmentVariable& variable : extra) replaced |= same_name(text, variable.first);
      if (!replaced) block += text + L'\0';
    }
    FreeEnvironmentStringsW(inherited);
  }
  for (const EnvironmentVariable& variable : extra) {
    block += variable.first + L'=' + variable.second + L'\0';
  }
  block += L'\0';
  return block;
}

StartedChild StartChild(const std::wstring& command_line, const wchar_t* working_dir,
                        const std::vector<EnvironmentVariable>& environment = {}) {
  StartedChild child;
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return child;
  // Only the write end may reach the child: an inherited read end would keep
  // the pipe open and the parent would never see the end of the output.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  // A child that reads its input must find it empty rather than wait for it.
  // A null input handle is not enough: the console that a console program
  // gets (hidden here) then stands in as its input, and reading waits
  // forever. The NUL device reads as an immediate end of input.
  HANDLE no_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr);
  if (no_input == INVALID_HANDLE_VALUE) no_input = nullptr;

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = no_input;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;

  std::wstring writable_command = command_line;  // CreateProcessW may modify it
  std::wstring block;
  // Suspended until it is in the job, so nothing it starts escapes the job.
  DWORD flags = CREATE_NO_WINDOW | (g_child_job != nullptr ? CREATE_SUSPENDED : 0);
  if (!environment.empty()) {
    block = EnvironmentBlockWith(environment);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  const BOOL created =
      CreateProcessW(nullptr, writable_command.data(), nullptr, nullptr, TRUE, flags,
                     block.empty() ? nullptr : block.data(), working_dir, &startup, &child.process);
  // From here on only the child (and whatever it starts) holds the write end,
  // so reading ends once they have all let go of it.
  CloseHandle(write_end);
  if (no_input != nullptr) CloseHandle(no_input);
  if (!created) {
    CloseHandle(read_end);
    return child;
  }
  if (g_child_job != nullptr) {
    AssignProcessToJobObject(g_child_job, child.process.hProcess);  // else it runs outside
    ResumeThread(child.process.hThread);
  }
  child.started = true;
  child.output = read_end;
  return child;
}

void CloseChild(StartedChild& child) {
  CloseHandle(child.process.hProcess);
  CloseHandle(child.process.hThread);
  CloseHandle(child.output);
}

}  // namespace

void CreateChildProcessJob() {
  if (g_child_job != nullptr) return;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    CloseHandle(job);
    return;
  }
  g_child_job = job;
}

int RunProcessWithLog(const std::wstring& command_line, const std::wstring& working_dir,
                      const LogCallback& on_line) {
  return RunProcessWithLog(command_line, working_dir, on_line, {});
}

int RunProcessWithLog(const std::wstring& command_line, const std::wstring& working_dir,
                      const LogCallback& on_line, const std::vector<EnvironmentVariable>& environment) {
  StartedChild child =
      StartChild(command_line, working_dir.empty() ? nullptr : working_dir.c_str(), environment);
  if (!child.started) return -1;

  std::string pending;
  char buffer[kStreamBufferSize];
  DWORD received = 0;
  while (ReadFile(child.output, buffer, sizeof(buffer), &received, nullptr) && received > 0) {
    TakeCompleteLines(pending, std::string_view(buffer, received), on_line);
  }
  TakeLastLine(pending, on_line);

  WaitForSingleObject(child.process.hProcess, INFINITE);
  DWORD exit_code = 1;
  if (!GetExitCodeProcess(child.process.hProcess, &exit_code)) exit_code = 1;
  CloseChild(child);
  return static_cast<int>(exit_code);
}

std::string CaptureProcessOutput(const std::wstring& command_line) {
  StartedChild child = StartChild(command_line, nullptr);
  if (!child.started) return {};

  std::string output;
  char buffer[kCaptureBufferSize];
  DWORD received = 0;
  while (ReadFile(child.output, buffer, sizeof(buffer), &received, nullptr) && received > 0) {
    output.append(buffer, received);
  }
  WaitForSingleObject(child.process.hProcess, kCaptureExitWaitMs);
  CloseChild(child);
  return output;
}

}  // namespace brackenmoore
