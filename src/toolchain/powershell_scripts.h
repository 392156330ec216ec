#pragma once

// Runs generated PowerShell scripts from the temporary folder and downloads
// portable CMake and Ninja from their GitHub releases into the tools folder.

#include <filesystem>
#include <optional>
#include <string>

#include "toolchain/callbacks.h"

namespace brackenmoore {

// The system's temporary folder; when it cannot be determined, the current
// folder (as an absolute path: the scripts run in other working folders).
std::filesystem::path TemporaryDirectory();

// The error text for a path that NarrowScriptPath cannot represent.
std::string UnscriptablePathError(const std::filesystem::path& path);

// Writes `script` as a script file (CR LF, no byte-order mark). False when it
// could not be written completely: a script written only in part must not
// run, since it might stop after a download and before the check that guards
// its use.
bool WriteScriptFile(const std::filesystem::path& file, const std::string& script);

// Writes `script` to <temp>\<script_name> (CR LF, no byte-order mark), runs it
// with powershell.exe in `working_dir` (the temporary folder when empty),
// passes its non-empty output lines to `log` (may be unset) and deletes the
// file again. True exactly when PowerShell exited with 0; `exit_code` is -1
// when the file could not be written or PowerShell could not be started.
bool RunTempPowerShellScript(const std::wstring& script_name, const std::string& script,
                             const std::filesystem::path& working_dir, const LogCallback& log,
                             int& exit_code);

// Fetches the newest release asset matching `asset_pattern` from `api_url`
// and unpacks it into `dest_dir` (created first).
bool DownloadPortableTool(const std::string& tool, const std::string& api_url,
                          const std::string& asset_pattern, const std::filesystem::path& dest_dir,
                          const LogCallback& log, std::string& error);

// Portable CMake into <tools_dir>\cmake and portable Ninja into <tools_dir>\ninja.
bool InstallPortableCmake(const std::filesystem::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, std::string& error);
bool InstallPortableNinja(const std::filesystem::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, std::string& error);

}  // namespace brackenmoore
