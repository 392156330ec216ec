/*
 * Turns arguments, environment variables and the executable's own location into paths, with an
 * explicit argument taking precedence. The file queries use the error_code overloads, so a failed
 * query gives a plain answer rather than an exception. Nothing is cached, so a changed variable or
 * file shows at the next call.
 */
#include "platform/platform_paths.h"

#include <windows.h>

#include <system_error>
#include <vector>

namespace brackenmoore::platform {

namespace fs = std::filesystem;

fs::path ExecutablePath() {
  // Long paths need more than MAX_PATH; grow until the name fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A name that does not fit is cut off and the returned length equals the buffer size, so only
    // a strictly smaller length is a whole path. The size doubles from 260 and reaches 33280 after
    // seven steps, where the loop gives up.
    if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

fs::path ExecutableDirectory() { return ExecutablePath().parent_path(); }

std::optional<std::wstring> ReadEnvironmentVariable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return std::nullopt;  // unset, or only the terminator
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  // On success this length leaves out the terminator: the value "1" gives size 2, then length 1.
  // If the variable grew between the two calls, the result is at least `size` and it counts as
  // unset.
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

bool IsLauncherStart() {
  const std::optional<std::wstring> marker = ReadEnvironmentVariable(L"RECOMPLAUNCHER");
  return marker && *marker == L"1";
}

fs::path ResolveDataDirectory(const fs::path& data_arg) {
  if (!data_arg.empty()) return data_arg;
  if (std::optional<std::wstring> from_launcher = ReadEnvironmentVariable(L"RECOMPLAUNCHER_DATA")) {
    return fs::path(*from_launcher);
  }
  const fs::path exe_dir = ExecutableDirectory();
  if (!IsRegularFile(exe_dir / "config.toml") &&
      CompareStringOrdinal(exe_dir.filename().c_str(), -1, L"build", -1, TRUE) == CSTR_EQUAL &&
      IsRegularFile(exe_dir.parent_path() / "config.toml")) {
    return exe_dir.parent_path();
  }
  return exe_dir;
}

fs::path ResolveConfigPath(const fs::path& config_arg, const fs::path& data_dir) {
  if (!config_arg.empty()) return config_arg;
  return data_dir / "config.toml";
}

fs::path DefaultGameDataDirectory(const fs::path& data_dir) { return data_dir / "game_data"; }

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

fs::path AbsolutePath(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace brackenmoore::platform
