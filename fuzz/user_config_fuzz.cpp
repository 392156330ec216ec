// Loads arbitrary bytes as config.toml, saves the result and loads it again:
// whatever a user's file holds, what we write must read back as the same
// settings, and loading never fails for a file that exists.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/user_config.h"

namespace {

namespace fs = std::filesystem;
using brackenmoore::config::LoadUserConfig;
using brackenmoore::config::SaveUserConfig;
using brackenmoore::config::UserConfig;
using brackenmoore::config::UserConfigText;

// Per process, so parallel fuzzing jobs do not share files. libFuzzer ends
// without running exit handlers, so each run removes its own files.
fs::path ScratchFile(const char* name) {
  return fs::temp_directory_path() /
         ("bm_user_config_fuzz_" + std::to_string(getpid()) + "_" + name);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path input = ScratchFile("input.toml");
  static const fs::path saved = ScratchFile("saved.toml");
  std::ofstream(input, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const std::optional<UserConfig> loaded = LoadUserConfig(input);
  if (!loaded) std::abort();
  if (!SaveUserConfig(saved, *loaded)) std::abort();
  if (ReadFile(saved) != UserConfigText(*loaded)) std::abort();

  const std::optional<UserConfig> reloaded = LoadUserConfig(saved);
  if (!reloaded || !(*reloaded == *loaded)) std::abort();
  if (UserConfigText(*reloaded) != UserConfigText(*loaded)) std::abort();

  std::error_code ignored;
  fs::remove(input, ignored);
  fs::remove(saved, ignored);
  return 0;
}
