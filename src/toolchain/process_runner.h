#pragma once

// The only ways the program starts another program: a hidden console child
// whose standard output and standard error share one pipe, with no standard
// input. Output bytes are passed on exactly as the child wrote them.

#include <string>
#include <utility>
#include <vector>

#include "toolchain/callbacks.h"

namespace brackenmoore {

// Creates the job object that every child started here joins, with "kill on
// job close": when this process ends for any reason, the children and all
// they started end with it. Called once at start-up; without it (or when the
// system refuses a job) children run outside any job, as plain children do.
void CreateChildProcessJob();

// Runs `command_line` (its first token resolved by the system's rules for a
// program name) in `working_dir` (an empty one means this process's folder),
// calling `on_line`, which must be callable, for every output line while the
// child runs. Returns the child's exit code as a signed number (1 when it
// cannot be read), or -1 without any callback when the child cannot be started.
int RunProcessWithLog(const std::wstring& command_line, const std::wstring& working_dir,
                      const LogCallback& on_line);

// Name and value of an environment variable for a child.
using EnvironmentVariable = std::pair<std::wstring, std::wstring>;

// The same, with `environment` added to (or replacing the same names in) the
// environment the child inherits.
int RunProcessWithLog(const std::wstring& command_line, const std::wstring& working_dir,
                      const LogCallback& on_line, const std::vector<EnvironmentVariable>& environment);

// Everything a short query wrote, in arrival order, whatever its exit code;
// empty when it cannot be started. Waits at most 10 s for the child to exit
// after its output has ended; a child still running is left to itself.
std::string CaptureProcessOutput(const std::wstring& command_line);

}  // namespace brackenmoore
