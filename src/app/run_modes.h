#pragma once

// Process entry: one run mode per process, chosen from the command line.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace brackenmoore {

// Exit code when the setup window cannot be created.
inline constexpr int kWindowCreationFailed = 2;

// Arguments 1..n-1 of the process command line; none when it cannot be split.
std::vector<std::wstring> ReadProcessArguments();

// RECOMPLAUNCHER is exactly "1" and <data>\build\brackenmoore.exe is a file.
bool AutoLaunchApplies(const CommandLineOptions& options);

// 0 when all four build tools are found, else 1; prints nothing.
int RunEnvironmentCheck();

// Writes `text` to standard output when the caller supplied one, else shows
// it in a message box; 0.
int ShowProgramText(const std::string& text);

// Runs the setup window until it is closed; returns the WM_QUIT code.
int RunSetupWindow(HINSTANCE instance, int show_command);

// The whole start-up: source root, command line, mode, exit code.
int RunProgram(HINSTANCE instance, int show_command);

}  // namespace brackenmoore
