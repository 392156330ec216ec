#pragma once

// The game's source tree, carried inside the program as a ZIP archive.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "toolchain/callbacks.h"

namespace brackenmoore {

// The archive's bytes and its SHA-256 (64 lowercase hex digits), fixed when
// the program was built.
std::span<const unsigned char> EmbeddedSourceArchive();
std::string_view SourcesFingerprint();

// Unpacks `archive` into `dest` (created when missing; existing files of the
// same names are replaced, others stay) with tar.exe, falling back to
// PowerShell's Expand-Archive. True when brackenmoore_manifest.toml arrived.
bool ExtractSourceArchive(std::span<const unsigned char> archive, const std::filesystem::path& dest,
                          const LogCallback& log, std::string& error);

// ExtractSourceArchive with the embedded archive.
bool ExtractEmbeddedCleanRoomSources(const std::filesystem::path& dest,
                                     const LogCallback& log, std::string& error);

// CMake's build folder inside a workspace.
inline constexpr wchar_t kWorkspaceBuildFolder[] = L"out";

// Makes `workspace` (created when missing) hold exactly the embedded
// sources: everything else there is removed first, except CMake's build
// folder when it was made from these same sources (for a quicker rebuild),
// then the archive is unpacked. On failure `error` holds the message.
bool RefreshWorkspaceSources(const std::filesystem::path& workspace, const LogCallback& log,
                             std::string& error);

}  // namespace brackenmoore
