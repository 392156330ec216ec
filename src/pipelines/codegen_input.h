#pragma once

// The SDK's code generator reads the game's default.xex from the workspace;
// both pipelines put it there the same way.

#include <filesystem>
#include <string>

#include "assets/asset_manager.h"

namespace brackenmoore {

// Puts the validated source's default.xex into `folder` (created when
// missing): extracted from an image, copied from an extracted folder. On
// failure `error` holds the whole message for the user.
bool PlaceXexForCodegen(const assets::ValidationReport& report, const std::filesystem::path& folder,
                        std::string& error);

}  // namespace brackenmoore
