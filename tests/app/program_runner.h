#pragma once

// Runs a Windows program the way a launcher host does: hidden standard
// handles captured through pipes, a bounded wait, and the exit code.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brackenmoore {

struct ProgramRun {
  int exit_code = -1;
  bool started = false;
  bool timed_out = false;
  std::string std_out;
  std::string std_err;
};

struct ProgramLaunch {
  std::filesystem::path exe;
  std::vector<std::wstring> args;
  std::filesystem::path working_dir;  // empty: the caller's
  // Called once the process runs (for example to find and close its window).
  std::function<void(HANDLE process, DWORD process_id)> while_running;
  DWORD timeout_ms = 60000;
  // False: the program gets no standard handles at all, as when Explorer
  // starts it (std_out and std_err then stay empty).
  bool std_handles = true;
};

ProgramRun RunProgram(const ProgramLaunch& launch);

// The first visible top-level window of `class_name` owned by the process,
// waiting up to `timeout_ms`; null when none appears before the process ends.
HWND WaitForProcessWindow(HANDLE process, DWORD process_id, const wchar_t* class_name,
                          DWORD timeout_ms);

// The folder that holds the test program, the program under test and the doubles.
std::filesystem::path BinaryDirectory();

}  // namespace brackenmoore
