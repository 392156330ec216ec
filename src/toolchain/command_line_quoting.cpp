/*
 * Quotes an argument, holding back each run of backslashes until the next character shows whether
 * it must be doubled.
 */
#include "toolchain/command_line_quoting.h"

namespace brackenmoore {

std::wstring QuoteWindowsArgument(std::wstring_view arg) {
  if (arg.empty()) return L"\"\"";
  if (arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubled backslashes stay literal and the extra one escapes the quote: one before a quote
      // becomes three.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Doubled so the closing quote is not escaped.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

}  // namespace brackenmoore
