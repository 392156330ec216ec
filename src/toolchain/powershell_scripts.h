#pragma once

// Runs generated PowerShell scripts from the temporary folder and downloads
// portable CMake and Ninja from their GitHub releases into the tools folder.

#include <filesystem>
#include <optional>
#include <string>

#include "toolchain/callbacks.h"
#include "toolchain/download_progress.h"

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

// The steps of EnsureBuildTools that download: where each starts and where
// the next one starts (as fractions of the whole job), and its caption.
inline const DownloadStage kPortableCmakeStage{0.08, 0.09, "Downloading portable CMake...",
                                               "[TOOLS] "};
inline const DownloadStage kPortableNinjaStage{0.09, 0.10, "Downloading portable Ninja...",
                                               "[TOOLS] "};

// What Setup unpacks itself (portable CMake and Ninja, the downloaded SDK)
// counts as there only with this file in its folder, written after the
// script finished: a run ended while tar was unpacking leaves a folder that
// holds the programs but not everything they need.
inline constexpr wchar_t kUnpackFinishedMarker[] = L"brackenmoore_unpack_finished.txt";

// Written into the folder before Setup unpacks there, and deleted once the
// finished marker is in place: a folder that holds this one alone is Setup's
// own unfinished unpack, which may be removed. A folder without either was
// not filled by Setup (the user's, or an older Setup's) and is never emptied.
inline constexpr wchar_t kUnpackStartedMarker[] = L"brackenmoore_unpack_started.txt";

// Whether <folder>\brackenmoore_unpack_finished.txt is a regular file.
bool IsUnpackFinished(const std::filesystem::path& folder);

// Whether Setup began unpacking into `folder` and did not finish: the
// started marker is there and the finished one is not.
bool IsUnfinishedUnpack(const std::filesystem::path& folder);

// Writes the started marker into `folder` (which must exist); on failure
// `error` holds the system's message.
bool MarkUnpackStarted(const std::filesystem::path& folder, std::string& error);

// Writes the finished marker into `folder` and deletes the started one; on
// failure `error` holds the system's message.
bool MarkUnpackFinished(const std::filesystem::path& folder, std::string& error);

// Before Setup unpacks into `folder` again: when Setup's own earlier unpack
// there did not finish (IsUnfinishedUnpack), removes the folder, telling
// `log` (may be unset) "<tag>Removing the unfinished <what> left in
// <folder>...". Links and junctions inside are removed, never what they
// point to. Anything else in `folder` is left as it is. True when that
// worked; on failure `error` holds the whole message.
bool RemoveUnfinishedUnpack(const std::filesystem::path& folder, const std::string& tag,
                            const std::string& what, const LogCallback& log, std::string& error);

// Fetches the newest release asset matching `asset_pattern` from `api_url`
// and unpacks it into `dest_dir`: a folder an earlier, unfinished unpack left
// is removed first, and the marker is written after the script succeeded.
// The download's progress goes to `progress` (may be unset) within `stage`.
bool DownloadPortableTool(const std::string& tool, const std::string& api_url,
                          const std::string& asset_pattern, const std::filesystem::path& dest_dir,
                          const DownloadStage& stage, const LogCallback& log,
                          const StageProgressCallback& progress, std::string& error);

// Portable CMake into <tools_dir>\cmake and portable Ninja into <tools_dir>\ninja,
// the download's progress going to `progress` (may be unset) within their stage.
bool InstallPortableCmake(const std::filesystem::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, const StageProgressCallback& progress,
                          std::string& error);
bool InstallPortableNinja(const std::filesystem::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, const StageProgressCallback& progress,
                          std::string& error);
// The same without progress.
bool InstallPortableCmake(const std::filesystem::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, std::string& error);
bool InstallPortableNinja(const std::filesystem::path& tools_dir, const LogCallback& log,
                          const StatusCallback& status, std::string& error);

}  // namespace brackenmoore
