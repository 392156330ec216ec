#pragma once

// Starts the game that a headless build installed into the data folder.

#include <filesystem>
#include <string>
#include <vector>

namespace brackenmoore {

// The game's argument list: the executable, --data, --config, then
// --game-path (when known), --no-wizard (when a game path is known or the
// program was started by a launcher host) and the forwarded arguments.
std::vector<std::wstring> BuildGameArguments(const std::filesystem::path& game_exe,
                                             const std::filesystem::path& data_dir,
                                             const std::filesystem::path& game_path,
                                             bool started_by_launcher,
                                             const std::vector<std::wstring>& forwarded);

// Runs <data>\build\brackenmoore.exe, waits for it and returns its exit code;
// 3 when it has not been built, 1 when it cannot be started.
int LaunchBuiltGame(const std::filesystem::path& game_path, const std::filesystem::path& data_arg,
                    const std::vector<std::wstring>& forwarded);

}  // namespace brackenmoore
