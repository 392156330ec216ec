#pragma once

// Arguments of a Windows command line. Pure logic, no Windows headers.

#include <string>
#include <string_view>

namespace brackenmoore {

// One argument in the form that CommandLineToArgvW and the C runtime split
// back into exactly `arg`.
std::wstring QuoteWindowsArgument(std::wstring_view arg);

}  // namespace brackenmoore
