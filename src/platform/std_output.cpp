/*
 * Writes lines straight to the process's standard handles, looking the handle up on each call and
 * keeping no buffer between calls.
 */
#include "platform/std_output.h"

#include <windows.h>

#include <string>

namespace brackenmoore {

namespace {

HANDLE StdHandle(StdStream stream) {
  return GetStdHandle(stream == StdStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool HasStdHandle(StdStream stream) {
  HANDLE handle = StdHandle(stream);
  // GetStdHandle returns null when no handle is set and INVALID_HANDLE_VALUE when it fails.
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void WriteStdLine(StdStream stream, std::string_view text) {
  HANDLE handle = StdHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string line(text);
  line += '\n';
  DWORD written = 0;
  WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace brackenmoore
