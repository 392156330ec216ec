/*
 * Works out the program's folders from environment variables, the running module's path and the
 * working folder. Data and tool folders start from a variable made absolute by AbsolutePath, or
 * else from ExecutableDirectory, and get their names through JoinPath. The source root is instead
 * searched for on disk, upwards from each candidate, and ProjectSourceRoot keeps the result.
 * Failures come back as empty values, not exceptions.
 */
#include "platform/locations.h"

#include <windows.h>

#include <system_error>

#include "platform/file_system.h"

namespace brackenmoore {

namespace {

constexpr int kMaxAncestors = 5;

// Errors land in `ec` instead of being thrown, so a path that cannot be examined counts as no
// file.
bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool QualifiesAsSourceRoot(const std::filesystem::path& folder) {
  return IsRegularFile(JoinPath(folder, L"brackenmoore_manifest.toml")) &&
         IsRegularFile(JoinPath(folder, L"CMakeLists.txt"));
}

std::filesystem::path WorkingFolderOrEmpty() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

}  // namespace

std::optional<std::wstring> ReadEnvironmentVariable(const wchar_t* name) {
  // Without a buffer the call returns the size including the terminating null, the second call the
  // length without it: for "abc" 4, then 3. A variable that is set but empty gives 1, then 0,
  // hence no value.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  // The variable may have changed between the calls; a value that no longer
  // fits counts as unreadable rather than truncated.
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

std::filesystem::path ExecutableDirectory() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A path that does not fit is cut and MAX_PATH returned, so the upper bound rejects truncated
  // results.
  if (length >= 1 && length < MAX_PATH) {
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
  }
  return WorkingFolderOrEmpty();
}

std::filesystem::path ExecutablePath() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  return buffer;
}

std::filesystem::path AppDataDirectory() {
  if (auto local = ReadEnvironmentVariable(L"LOCALAPPDATA")) {
    return JoinPath(AbsolutePath(*local), L"BrackenmooreRecomp");
  }
  return JoinPath(ExecutableDirectory(), L"BrackenmooreRecomp");
}

std::filesystem::path ToolsDirectory() { return JoinPath(AppDataDirectory(), L"tools"); }

std::filesystem::path SdkCacheDirectory() { return JoinPath(AppDataDirectory(), L"corvane-sdk"); }

std::filesystem::path ResolveDataDirectory(const std::filesystem::path& explicit_path) {
  if (!explicit_path.empty()) return AbsolutePath(explicit_path);
  if (auto data = ReadEnvironmentVariable(L"RECOMPLAUNCHER_DATA")) return AbsolutePath(*data);
  return JoinPath(ExecutableDirectory(), L"recompdata");
}

std::filesystem::path FindProjectSourceRootFrom(
    const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    std::filesystem::path folder = candidate;
    // Step 0 is the candidate itself, so at most six folders are tested. A drive root is its own
    // parent, which the break catches; a relative path shrinks to an empty one, which ends the
    // loop.
    for (int step = 0; step <= kMaxAncestors && !folder.empty(); ++step) {
      if (QualifiesAsSourceRoot(folder)) return folder;
      std::filesystem::path parent = folder.parent_path();
      if (parent == folder) break;
      folder = std::move(parent);
    }
  }
  return {};
}

std::filesystem::path FindProjectSourceRoot() {
  return FindProjectSourceRootFrom({ExecutableDirectory(), WorkingFolderOrEmpty()});
}

const std::filesystem::path& ProjectSourceRoot() {
  // Initialised once, even with several threads; an empty result is kept too, and later changes of
  // the working folder have no effect.
  static const std::filesystem::path root = FindProjectSourceRoot();
  return root;
}

std::filesystem::path JoinPath(const std::filesystem::path& base,
                               const std::filesystem::path& second) {
  const std::wstring& name = second.native();
  const bool starts_with_drive = name.size() >= 2 && IsDriveLetter(name[0]) && name[1] == L':';
  const bool starts_with_separator = !name.empty() && IsSeparator(name[0]);
  // is_relative() also holds for "D:x" and "\x" on Windows, so the two flags keep those out of the
  // plain joining and leave them to operator/.
  if (second.is_relative() && !starts_with_drive && !starts_with_separator) {
    const std::wstring& head = base.native();
    const bool bare_drive = head.size() == 2 && IsDriveLetter(head[0]) && head[1] == L':';
    std::wstring joined = head;
    if (!head.empty() && !bare_drive && !IsSeparator(head.back())) joined += L'\\';
    joined += name;
    return std::filesystem::path(std::move(joined));
  }
  return base / second;
}

}  // namespace brackenmoore
