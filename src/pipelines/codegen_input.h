#pragma once

// The SDK's code generator reads the game's default.xex from the workspace,
// and the game reads its own copy beside a mounted image; both pipelines put
// those copies in place the same way.

#include <filesystem>
#include <string>

#include "assets/asset_manager.h"

namespace brackenmoore {

// Puts the validated source's default.xex into `folder` (created when
// missing): extracted from an image, copied from an extracted folder. On
// failure `error` holds the whole message for the user.
bool PlaceXexForCodegen(const assets::ValidationReport& report, const std::filesystem::path& folder,
                        std::string& error);

// Whether <folder>\default.xex is the validated one (the report's SHA-256).
// A file of that name with other content is deleted: extraction keeps any
// file that already has the right size, and a default.xex left by another
// image or revision must not run beside a game built from this one.
bool KeepOnlyValidatedXex(const assets::ValidationReport& report,
                          const std::filesystem::path& folder);

}  // namespace brackenmoore
