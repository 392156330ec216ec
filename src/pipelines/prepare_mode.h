#pragma once

// --prepare: the whole job without a window, for a launcher host that reads
// progress lines from standard output and waits for the exit code.

#include <filesystem>
#include <string>
#include <string_view>

#include "assets/asset_manager.h"

namespace brackenmoore {

// 0 when the game is built (or already up to date) and its runtime files are
// in place; 1 on any failure, including invalid game files.
int RunPrepareMode(const std::filesystem::path& game_path, const std::filesystem::path& data_path,
                   const std::filesystem::path& sdk_path);

// "progress <fraction with two decimals> <caption>" on standard output.
void PrintStageLine(double fraction, std::string_view caption);

// The first two lines of <data>\build\build_version.txt for these sources
// and this default.xex digest; a line "installed=<file name>" follows for
// each file the install put in <data>\build, the game last.
std::string BuildStampText(std::string_view sources_fingerprint, std::string_view xex_sha256);

// Fills <data>\game_data (an image's default.xex) and writes <data>\config.toml,
// keeping the user's earlier choices.
bool PrepareRuntimeFiles(const assets::ValidationReport& report,
                         const std::filesystem::path& data_dir, std::string& error);

}  // namespace brackenmoore
