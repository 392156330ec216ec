#pragma once

// Where the game host finds its folders and files: the executable, the data
// folder chosen by a launcher, config.toml, and the local copy of
// default.xex.

#include <filesystem>
#include <optional>
#include <string>

namespace brackenmoore::platform {

// The running brackenmoore.exe, and its folder.
std::filesystem::path ExecutablePath();
std::filesystem::path ExecutableDirectory();

// An empty variable counts as unset.
std::optional<std::wstring> ReadEnvironmentVariable(const wchar_t* name);

// True when RECOMPLAUNCHER is exactly "1": a launcher host started the game
// and nobody may be asked anything.
bool IsLauncherStart();

// The data folder: `data_arg` when given, else RECOMPLAUNCHER_DATA, else the
// executable's folder. A launcher installs the game into <data>\build with
// config.toml in <data>, so an executable started from a "build" folder
// without a config.toml of its own uses the parent folder when that one has
// config.toml.
std::filesystem::path ResolveDataDirectory(const std::filesystem::path& data_arg);

// `config_arg` when given, else <data>\config.toml.
std::filesystem::path ResolveConfigPath(const std::filesystem::path& config_arg,
                                        const std::filesystem::path& data_dir);

// Where the game keeps its own copy of default.xex taken from a disc image
// when config.toml names no data folder: <data>\game_data.
std::filesystem::path DefaultGameDataDirectory(const std::filesystem::path& data_dir);

// Symbolic links followed; false on any error.
bool IsRegularFile(const std::filesystem::path& path);
bool IsDirectory(const std::filesystem::path& path);

// `path` made absolute against the current folder; unchanged when that fails.
std::filesystem::path AbsolutePath(const std::filesystem::path& path);

}  // namespace brackenmoore::platform
