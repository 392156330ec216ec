#pragma once

// What both pipelines put into the record of what Setup made in their data
// or install folder, which removal reads.

#include <filesystem>
#include <vector>

#include "assets/asset_manager.h"
#include "game_build/setup_record.h"
#include "toolchain/callbacks.h"

namespace brackenmoore {

// Adds `items` to the record in `folder`. A record that cannot be written
// costs only the removal of those items, which `log` is told.
void RecordMade(const std::filesystem::path& folder, const std::vector<MadeItem>& items,
                const LogCallback& log);

// What every run that passed its checks may make in `folder`, recorded
// before it is made: the setup log and its old copy, config.toml and its
// .bak, and for a disc image the game data folder `game_data` (whole when
// the run is about to create it, else only its default.xex). With them the
// user's own game files, as given and as validation resolved them, which
// removal never takes.
std::vector<MadeItem> RunItems(const std::filesystem::path& folder,
                               const std::filesystem::path& game_path,
                               const assets::ValidationReport& report,
                               const std::filesystem::path& game_data);

// The files an install put in place in `install_dir`, by their names.
std::vector<MadeItem> InstalledItems(const std::filesystem::path& install_dir,
                                     const std::vector<std::filesystem::path>& names);

}  // namespace brackenmoore
