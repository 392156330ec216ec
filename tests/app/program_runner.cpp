#include "app/program_runner.h"

#include <cstdio>
#include <thread>

#include "app/command_line.h"

namespace brackenmoore {

namespace {

// ReadFile fails once the pipe is empty and the last write handle is closed, in whatever process;
// that is what ends the loop.
void DrainPipe(HANDLE pipe, std::string* out) {
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    out->append(buffer, read);
  }
}

struct WindowSearch {
  DWORD process_id;
  const wchar_t* class_name;
  HWND found;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t class_name[256] = {};
  GetClassNameW(window, class_name, 256);
  if (owner == search->process_id && wcscmp(class_name, search->class_name) == 0 &&
      IsWindowVisible(window)) {
    search->found = window;
    // FALSE stops the enumeration, so a later match cannot replace this one.
    return FALSE;
  }
  return TRUE;
}

}  // namespace

std::filesystem::path BinaryDirectory() {
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  return std::filesystem::path(std::wstring(module, length)).parent_path();
}

HWND WaitForProcessWindow(HANDLE process, DWORD process_id, const wchar_t* class_name,
                          DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  do {
    WindowSearch search = {process_id, class_name, nullptr};
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    // This wait is also the 50 ms pause between searches, and it ends the polling early if the
    // process exits.
    if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return nullptr;
  } while (GetTickCount64() < deadline);
  return nullptr;
}

ProgramRun RunProgram(const ProgramLaunch& launch) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  std::wstring command_line = QuoteWindowsArgument(launch.exe.native());
  for (const std::wstring& arg : launch.args) command_line += L" " + QuoteWindowsArgument(arg);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = launch.std_handles ? out_write : nullptr;
  startup.hStdError = launch.std_handles ? err_write : nullptr;
  PROCESS_INFORMATION process{};
  // Wine 8 now and then fails to start a process while another test starts
  // many; a second try starts it. Each refusal is said in the test's output.
  BOOL created = FALSE;
  for (int attempt = 1; attempt <= 3 && !created; ++attempt) {
    created = CreateProcessW(
        launch.exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
        launch.working_dir.empty() ? nullptr : launch.working_dir.c_str(), &startup, &process);
    if (!created) {
      std::printf("CreateProcessW failed (error %lu), try %d of 3\n", GetLastError(), attempt);
      Sleep(200);
    }
  }
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!created) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    return run;
  }
  run.started = true;
  std::thread out_reader(DrainPipe, out_read, &run.std_out);
  std::thread err_reader(DrainPipe, err_read, &run.std_err);

  if (launch.while_running) launch.while_running(process.hProcess, process.dwProcessId);
  if (WaitForSingleObject(process.hProcess, launch.timeout_ms) != WAIT_OBJECT_0) {
    run.timed_out = true;
    TerminateProcess(process.hProcess, 255);
    WaitForSingleObject(process.hProcess, 5000);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  run.exit_code = static_cast<int>(code);
  out_reader.join();
  err_reader.join();
  CloseHandle(out_read);
  CloseHandle(err_read);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

}  // namespace brackenmoore
