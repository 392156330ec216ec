#pragma once

// The system's own words for an error, as UTF-8 for messages and log lines.

#include <string>
#include <system_error>

namespace brackenmoore {

// FormatMessage text for a Win32 error code, without the trailing line end;
// "Win32 error <code>" when the system has no text for it.
std::string SystemErrorMessage(unsigned long code);

// The text for an error code from the standard library: Win32 wording for
// system-category codes, the library's own otherwise.
std::string ErrorCodeMessage(const std::error_code& error);

}  // namespace brackenmoore
