#pragma once

// The SDK's code generator reads the game's default.xex from the workspace,
// and the game reads its own copy beside a mounted image; both pipelines put
// those copies in place the same way.

#include <filesystem>
#include <string>

#include "assets/asset_manager.h"
#include "platform/file_system.h"

namespace brackenmoore {

// Writes into `folder` (created when missing) exactly the default.xex that
// validation hashed, after checking its SHA-256 against the report: game
// files changed since validation fail instead of reaching the build. On
// failure `error` holds the reason.
bool PlaceValidatedXex(const assets::ValidationReport& report, const std::filesystem::path& folder,
                       std::string& error);

// PlaceValidatedXex for the code generator; on failure `error` holds the
// whole message for the user.
bool PlaceXexForCodegen(const assets::ValidationReport& report, const std::filesystem::path& folder,
                        std::string& error);

// Whether <folder>\default.xex is the validated one (the report's SHA-256).
// A file of that name with other content is deleted: extraction keeps any
// file that already has the right size, and a default.xex left by another
// image or revision must not run beside a game built from this one.
bool KeepOnlyValidatedXex(const assets::ValidationReport& report,
                          const std::filesystem::path& folder);

// Takes the lock that lets one run at a time use `workspace`: the file
// <workspace>.lock, held open until `lock` is released. On failure `error`
// holds the whole message for the user.
bool LockWorkspace(const std::filesystem::path& workspace, FileLock& lock, std::string& error);

}  // namespace brackenmoore
