/*
 * Turns error codes into UTF-8 text from the system's message table, with ErrorCodeMessage passing
 * system-category codes on to SystemErrorMessage.
 */
#include "platform/system_error_text.h"

#include <windows.h>

#include "platform/text.h"

namespace brackenmoore {

std::string SystemErrorMessage(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer and stores its address through the cast pointer, so LocalFree
  // must release it. Inserts such as %1 stay as written because no arguments are supplied.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "Win32 error " + std::to_string(code);
  return PathToUtf8(text);
}

std::string ErrorCodeMessage(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    return SystemErrorMessage(static_cast<unsigned long>(error.value()));
  }
  return error.message();
}

}  // namespace brackenmoore
