#pragma once

// The checks both pipelines make before the long work: the data or install
// folder must take new files, and the drive that receives the game data
// must hold what is still to be extracted.

#include <cstdint>
#include <filesystem>
#include <string>

#include "assets/asset_manager.h"

namespace brackenmoore {

// Bytes the game data folder still needs for the game source `game_source`
// as validation resolves it (assets::ResolvedGameSource: a folder holding one
// image is that image): every file the extraction writes (or only
// default.xex with `xex_only`) that is not already there with its disc size.
// An extracted folder is used in place and needs nothing; an image that
// cannot be read needs nothing here (validation says why).
std::uint64_t GameDataBytesNeeded(const std::filesystem::path& game_source,
                                  const std::filesystem::path& game_data, bool xex_only);

// True when the drive of `folder` (or of its nearest existing parent) has at
// least `needed` bytes free, or when the free space cannot be read;
// otherwise `error` says "Not enough free space in <folder>: 6.7 GiB needed,
// 2.3 GiB free.", each size in the unit that fits (exact byte counts when
// both would read the same).
bool CheckFreeSpace(const std::filesystem::path& folder, std::uint64_t needed, std::string& error);

// After a build or install failed: when the drive of `folder` is (nearly)
// full, " Not enough free space in <folder>: ... Free space on that drive
// and run Setup again.", to append to the failure; else empty.
std::string FullDriveAdvice(const std::filesystem::path& folder);

// True when `folder` exists or can be made and new files can be made in it;
// otherwise `error` says "Cannot write to <folder>: <system message>".
bool CheckWritableFolder(const std::filesystem::path& folder, std::string& error);

}  // namespace brackenmoore
