#pragma once

// Pictures of the windows the UI tests drive, kept in the build tree
// (<bin>\screenshots) so a person can look at what a test saw.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brackenmoore {

// An 8-bit RGB PNG of `width` x `height` pixels from `rgb` (rows top to
// bottom, 3 bytes a pixel). The image data is stored uncompressed.
std::string EncodePng(int width, int height, const std::vector<std::uint8_t>& rgb);

// <folder of the test program>\screenshots\<name>.png
std::filesystem::path ScreenshotPath(std::string_view name);

// Copies what the screen shows of `windows` (frames included; the smallest
// rectangle holding them all, so a message box beside its owner is in the
// picture too) into a PNG file. Works for windows of other processes. False
// when nothing could be saved.
bool SaveWindowScreenshot(const std::vector<HWND>& windows, const std::filesystem::path& png);

// SaveWindowScreenshot to ScreenshotPath("<suite>.<test>" + suffix) of the
// running test.
bool ScreenshotForCurrentTest(const std::vector<HWND>& windows, std::string_view suffix = {});

}  // namespace brackenmoore
