#pragma once

// Copies files of an opened disc image into a folder, rebuilding the disc's
// directory structure. Files already present with their disc size are left
// alone, so an interrupted extraction resumes cheaply.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assets/xdvdfs.h"

namespace brackenmoore::assets {

// (files done, total files, current disc path, or "done" after the last one).
using ExtractProgressCallback =
    std::function<void(std::size_t done, std::size_t total, std::string_view current)>;

inline constexpr std::size_t kExtractCopyBufferSize = 4 * 1024 * 1024;

// Where a disc path goes below an extraction folder, or no value when it must
// not be written at all: a component that is "." or "..", consists only of
// dots and spaces (Windows drops trailing ones, which could turn it into
// ".."), contains a backslash or a colon, or is a Windows device name such as
// "CON" or "com1.txt"; also a path without any non-empty component.
//
// Each component is converted from the process code page. One that cannot be
// converted (or would convert to a path separator), or that holds a character
// no Windows file name may hold (control characters, "*<>?|), is written instead with every byte outside printable
// ASCII, every one of those characters and every '%' as "%XX" (upper-case
// hex): "caf\xE9" becomes "caf%E9" wherever \xE9 is not valid text. The rule
// is the same on every platform, so one disc gives the same tree everywhere
// its names are valid text.
std::optional<std::filesystem::path> XdvdfsOutputRelativePath(std::string_view disc_path);

// Writes every file of the image (or, with `xex_only`, only "default.xex" at
// the partition root) below `destination`, leaving out "$SystemUpdate/" and
// every path XdvdfsOutputRelativePath refuses. True when every target is
// present with its disc size; otherwise `error` holds one message and the run
// stopped at the failing file, keeping what was written so far.
bool ExtractXdvdfsIso(const XdvdfsImage& image, const std::filesystem::path& destination,
                      bool xex_only, std::string& error,
                      const ExtractProgressCallback& progress = {});

}  // namespace brackenmoore::assets
