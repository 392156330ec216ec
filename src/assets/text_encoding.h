#pragma once

// Text conversions shared by every module. Paths are the platform's path type
// (UTF-16 on Windows); log lines and messages are UTF-8; script text and paths
// written into files are narrow text in the process code page, which on
// Windows is the ANSI code page (or OEM while the file APIs are switched to
// OEM) and elsewhere UTF-8.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brackenmoore::assets {

// UTF-8 to wide text. Malformed sequences become U+FFFD; never fails.
std::wstring Utf8ToWide(std::string_view utf8);

// A path's text as UTF-8. Unpaired surrogates become U+FFFD; never fails.
std::string PathToUtf8(const std::filesystem::path& path);

// UTF-8 text to a path (the inverse of PathToUtf8); never fails.
std::filesystem::path Utf8ToPath(std::string_view utf8);

// A path in the process code page. Empty when a character cannot be
// represented exactly; `error` (if given) then holds the system error.
std::optional<std::string> PathToNarrow(const std::filesystem::path& path,
                                        std::error_code* error = nullptr);

// A path in the OEM code page, the one cmd.exe reads batch files in; empty
// when a character cannot be represented exactly. UTF-8 outside Windows.
std::optional<std::string> PathToOemText(const std::filesystem::path& path);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Process-code-page text to a path. Empty when the bytes are not valid in the
// code page; `error` (if given) then holds the system error.
std::optional<std::filesystem::path> NarrowToPath(std::string_view narrow,
                                                  std::error_code* error = nullptr);

}  // namespace brackenmoore::assets
