#pragma once

// The program's well-known folders and its environment. These functions only
// compute paths; they never create or change anything on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brackenmoore {

// No value when the variable is unset or empty.
std::optional<std::wstring> ReadEnvironmentVariable(const wchar_t* name);

// Folder of the running program; the working folder when the module path
// cannot be read or is 260 characters or longer; empty when neither can be
// read (names joined to it then resolve against the working folder anyway).
std::filesystem::path ExecutableDirectory();

// The running program's full path, at any length; empty when it cannot be read.
std::filesystem::path ExecutablePath();

// %LOCALAPPDATA%\BrackenmooreRecomp, else <exe dir>\BrackenmooreRecomp; always a full path.
std::filesystem::path AppDataDirectory();
std::filesystem::path ToolsDirectory();
std::filesystem::path SdkCacheDirectory();

// The explicit path when given, else RECOMPLAUNCHER_DATA, else <exe dir>\recompdata;
// always a full path, since the game and the build tools run in other folders.
std::filesystem::path ResolveDataDirectory(const std::filesystem::path& explicit_path);

// The first folder, from the program's folder and then the working folder
// upwards (each folder and at most five ancestors), that holds both
// brackenmoore_manifest.toml and CMakeLists.txt as regular files; empty if none.
std::filesystem::path FindProjectSourceRoot();
std::filesystem::path FindProjectSourceRootFrom(
    const std::vector<std::filesystem::path>& candidates);

// FindProjectSourceRoot, computed on the first call and kept for the process.
const std::filesystem::path& ProjectSourceRoot();

// Appends a relative name with exactly one backslash between base and name
// ("C:" + "tools" stays "C:tools"); absolute, drive-qualified or rooted
// second paths follow the platform's append rules.
std::filesystem::path JoinPath(const std::filesystem::path& base,
                               const std::filesystem::path& second);

}  // namespace brackenmoore
