#pragma once

// Small helpers for the build tests that run stand-in tools as child processes.

// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs windows.h first
// clang-format on

#include <filesystem>
#include <string>
#include <vector>

#include "assets/text_encoding.h"

namespace brackenmoore {

// The arguments of a recorded command line, program name first, split the
// way the program itself splits them.
inline std::vector<std::string> Arguments(const std::string& command_line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(assets::Utf8ToWide(command_line).c_str(), &count);
  std::vector<std::string> args;
  for (int i = 0; argv && i < count; ++i) args.push_back(assets::PathToUtf8(argv[i]));
  LocalFree(argv);
  return args;
}

// Makes `folder` this process's current folder until it goes away.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;
  ~ScopedCurrentFolder() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }

 private:
  std::filesystem::path saved_;
};

}  // namespace brackenmoore
