// Stands in for an installed brackenmoore.exe: records its command line and
// working folder in launch_record.txt beside itself (UTF-8, one per line) and
// exits with the code in FAKE_GAME_EXIT_CODE (default 0); FAKE_GAME_WAIT_MS
// delays all that.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "assets/text_encoding.h"

using brackenmoore::assets::PathToUtf8;

int main() {
  // FAKE_GAME_WAIT_MS: runs that long before it records anything, as a game
  // that is still playing.
  if (const char* wait = std::getenv("FAKE_GAME_WAIT_MS")) Sleep(static_cast<DWORD>(std::atoi(wait)));
  // Large buffers: the game may live under a path longer than MAX_PATH.
  static wchar_t module[32768];
  const DWORD length = GetModuleFileNameW(nullptr, module, 32768);
  std::wstring record(module, length);
  record = record.substr(0, record.find_last_of(L'\\') + 1) + L"launch_record.txt";
  static wchar_t cwd[32768];
  const DWORD cwd_length = GetCurrentDirectoryW(32768, cwd);

  const std::string text =
      PathToUtf8(GetCommandLineW()) + "\n" + PathToUtf8(std::wstring(cwd, cwd_length)) + "\n";
  if (record.size() >= MAX_PATH) record = L"\\\\?\\" + record;
  if (FILE* file = _wfopen(record.c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  const char* code = std::getenv("FAKE_GAME_EXIT_CODE");
  return code ? std::atoi(code) : 0;
}
