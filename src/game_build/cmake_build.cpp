#include "game_build/cmake_build.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <regex>
#include <system_error>
#include <thread>

#include "platform/file_system.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/process_runner.h"

namespace brackenmoore {

namespace {

// How often the build step runs while CMake could not run Ninja, and the
// pause before each new try.
constexpr int kBuildToolRunAttempts = 3;
constexpr DWORD kBuildToolRetryDelayMs = 2000;

// Whether `line` is CMake saying that it could not run Ninja: when building,
// "CMake Error: Generator: build tool execution failed, command was: ..."
// (older versions: "Generator: execution of make failed. Make command was:
// ..."); when configuring, the command line of the version check it could not
// run, "   'C:/.../ninja.exe' '--version'", between "Running" and "failed with:".
bool IsBuildToolRunFailure(std::string_view line) {
  if (line.find("Generator: build tool execution failed") != std::string_view::npos ||
      line.find("Generator: execution of make failed") != std::string_view::npos) {
    return true;
  }
  constexpr std::string_view kVersionCheck = "' '--version'";
  const size_t start = line.find_first_not_of(' ');
  return start != std::string_view::npos && line[start] == '\'' &&
         line.size() >= kVersionCheck.size() &&
         line.substr(line.size() - kVersionCheck.size()) == kVersionCheck;
}

constexpr std::string_view kBatchUnsafeCharacters = "()&^!%";
constexpr wchar_t kBatchUnsafeWide[] = L"()&^!%";

bool IsBatchSafe(const std::filesystem::path& path) {
  return path.native().find_first_of(kBatchUnsafeWide) == std::wstring::npos;
}

bool IsUsableSafeDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && IsBatchSafe(path);
}

std::filesystem::path TempDirectoryOrEmpty() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path() : temp;
}

std::filesystem::path ForwardSlashes(const std::filesystem::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'\\', L'/');
  return text;
}

std::string NormalizeCompiler(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Inside a batch file "%" starts a variable; "%%" is a literal percent sign.
std::string EscapeBatchValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The compiler a CMake cache was configured with; empty when it records none.
std::string ReadCachedCxxCompiler(const std::filesystem::path& cache) {
  std::ifstream in(cache);
  for (std::string line; std::getline(in, line);) {
    for (std::string_view prefix : {"CMAKE_CXX_COMPILER:FILEPATH=", "CMAKE_CXX_COMPILER:STRING="}) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        std::string recorded = line.substr(prefix.size());
        if (!recorded.empty() && recorded.back() == '\r') recorded.pop_back();
        return recorded;
      }
    }
  }
  return {};
}

}  // namespace

int BuildJobCount(unsigned logical_processors) {
  return static_cast<int>(std::clamp(logical_processors, 1u, 6u));
}

std::filesystem::path SelectBatchSafeTempDir(const std::filesystem::path& temp) {
  if (!temp.empty() && IsBatchSafe(temp)) return temp;
  if (!temp.empty()) {
    wchar_t short_path[MAX_PATH] = {};
    const DWORD length = GetShortPathNameW(temp.c_str(), short_path, MAX_PATH);
    if (length >= 1 && length < MAX_PATH) {
      const std::filesystem::path candidate(std::wstring(short_path, length));
      if (IsBatchSafe(candidate)) return candidate;
    }
  }
  if (auto local = ReadEnvironmentVariable(L"LOCALAPPDATA")) {
    const std::filesystem::path candidate = JoinPath(*local, L"Temp");
    std::error_code ec;
    std::filesystem::create_directories(candidate, ec);
    if (IsUsableSafeDirectory(candidate)) return candidate;
  }
  if (auto system_root = ReadEnvironmentVariable(L"SystemRoot")) {
    const std::filesystem::path candidate = JoinPath(*system_root, L"Temp");
    if (IsUsableSafeDirectory(candidate)) return candidate;
  }
  return temp;
}

bool ClearStaleBuildCache(const std::filesystem::path& build_dir, const std::string& cxx_compiler,
                          const LogCallback& log) {
  const std::filesystem::path cache = build_dir / L"CMakeCache.txt";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(cache, ec)) return false;

  const std::string recorded = ReadCachedCxxCompiler(cache);
  if (!recorded.empty() && NormalizeCompiler(recorded) == NormalizeCompiler(cxx_compiler)) {
    return false;
  }
  if (log) log("[SETUP] Clearing stale CMake build cache (compiler changed)...");
  RemoveFolderTree(build_dir);  // what stays is overwritten by the new configuration
  return true;
}

BuildScript ComposeBuildScript(const BuildScriptInputs& inputs) {
  BuildScript script;
  // cmd.exe reads a batch file in the OEM code page. A path that code page
  // holds is written in place, its percent signs escaped; any other reaches
  // the script by name through the environment, whose values are UTF-16 and
  // are expanded once without being parsed again. `calls` is 2 for a value
  // that CALL expands a second time.
  const auto value = [&script](const std::filesystem::path& path, const wchar_t* name,
                               int calls = 1) {
    if (std::optional<std::string> text = PathToOemText(path)) {
      std::string escaped = EscapeBatchValue(*text);
      return calls == 2 ? EscapeBatchValue(escaped) : escaped;
    }
    script.environment.emplace_back(name, path.native());
    const std::string reference(PathToUtf8(std::filesystem::path(name)));
    return calls == 2 ? "%%" + reference + "%%" : "%" + reference + "%";
  };
  // A folder whose name holds ";" would split PATH: it stays off PATH, and
  // its program is named by full path instead.
  const auto on_path = [](const std::filesystem::path& folder) {
    return folder.native().find(L';') == std::wstring::npos;
  };

  const std::string temp = value(inputs.temp_dir, L"BM_BUILD_TEMP");
  const std::string vcvars = value(inputs.vcvars64_bat, L"BM_VCVARS64", 2);
  std::string path_entries;
  const struct {
    const std::filesystem::path& folder;
    const wchar_t* name;
  } tool_folders[] = {{inputs.clang_dir, L"BM_LLVM_DIR"},
                      {inputs.cmake_dir, L"BM_CMAKE_DIR"},
                      {inputs.ninja_dir, L"BM_NINJA_DIR"}};
  for (const auto& tool : tool_folders) {
    if (on_path(tool.folder)) path_entries += value(tool.folder, tool.name) + ";";
  }
  const std::string sdk = value(inputs.sdk_dir, L"BM_SDK_DIR");
  const std::string sdk_fwd = value(ForwardSlashes(inputs.sdk_dir), L"BM_SDK_DIR_CMAKE");
  const std::string cc_fwd = value(ForwardSlashes(inputs.c_compiler), L"BM_C_COMPILER");
  const std::string cxx_fwd = value(ForwardSlashes(inputs.cxx_compiler), L"BM_CXX_COMPILER");
  std::string cmake = "cmake";
  if (!on_path(inputs.cmake_dir)) {
    cmake = "\"" + value(JoinPath(inputs.cmake_dir, L"cmake.exe"), L"BM_CMAKE_EXE") + "\"";
  }
  std::string make_program;
  if (!on_path(inputs.ninja_dir)) {
    make_program = " \"-DCMAKE_MAKE_PROGRAM=" +
                   value(ForwardSlashes(JoinPath(inputs.ninja_dir, L"ninja.exe")), L"BM_NINJA_EXE") +
                   "\"";
  }
  const std::string jobs = std::to_string(inputs.jobs);

  const std::string lines[] = {
      "@echo off",
      "set \"_BM_ORIG_TEMP=%TEMP%\"",
      "set \"_BM_ORIG_TMP=%TMP%\"",
      "set \"TEMP=" + temp + "\"",
      "set \"TMP=" + temp + "\"",
      "call \"" + vcvars + "\" >nul",
      "if errorlevel 1 exit /b 1",
      "set \"TEMP=%_BM_ORIG_TEMP%\"",
      "set \"TMP=%_BM_ORIG_TMP%\"",
      "set \"PATH=" + path_entries + "%PATH%\"",
      "set \"CORVANE_SDK=" + sdk + "\"",
      "echo [SETUP] Configuring CMake preset win-amd64...",
      cmake + " --preset win-amd64 \"-DCORVANE_SDK_DIR=" + sdk_fwd + "\" \"-DCMAKE_C_COMPILER=" +
          cc_fwd + "\" \"-DCMAKE_CXX_COMPILER=" + cxx_fwd + "\"" + make_program,
      "if errorlevel 1 exit /b 1",
      "echo [SETUP] Building Release brackenmoore.exe (jobs=" + jobs + ")...",
      cmake + " --build --preset win-amd64-release --target brackenmoore -j " + jobs,
      "if errorlevel 1 exit /b 1",
  };
  for (const std::string& line : lines) script.text += line + "\r\n";
  return script;
}

bool IsNoisyBuildLine(std::string_view line) {
  for (std::string_view noise : {"warning: loop not vectorized", "for (size_t i = 0",
                                 "In file included from", "warnings generated."}) {
    if (line.find(noise) != std::string_view::npos) return true;
  }
  return false;
}

bool ParseNinjaProgress(const std::string& line, int& done, int& total) {
  static const std::regex kProgress(R"(^\[(\d+)/(\d+)\]\s+(.+)$)");
  std::smatch match;
  if (!std::regex_match(line, match, kProgress)) return false;
  const std::string first = match[1].str();
  const std::string second = match[2].str();
  int parsed_done = 0;
  int parsed_total = 0;
  if (std::from_chars(first.data(), first.data() + first.size(), parsed_done).ec != std::errc() ||
      std::from_chars(second.data(), second.data() + second.size(), parsed_total).ec !=
          std::errc()) {
    return false;
  }
  done = parsed_done;
  total = std::max(parsed_total, 1);
  return true;
}

bool BuildProgressTracker::Step(const std::string& line, int& done, int& total) {
  int line_done = 0;
  int line_total = 0;
  if (!ParseNinjaProgress(line, line_done, line_total)) return false;
  // Ninja's check of the build files, not a step of the build.
  for (std::string_view bookkeeping : {"] Re-checking globbed directories", "] Re-running CMake"}) {
    if (line.find(bookkeeping) != std::string::npos) return false;
  }
  // A counter of another pass (its own total) would make the bar jump.
  if (total_ != 0 && (line_total != total_ || line_done <= done_)) return false;
  done = done_ = line_done;
  total = total_ = line_total;
  return true;
}

bool BuildProgressTracker::Finish(int& done, int& total) const {
  if (total_ == 0 || done_ == total_) return false;
  done = total = total_;
  return true;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::string BuildFolderProblem(const std::filesystem::path& folder, BuildFolderRole role,
                               std::string_view advice) {
  const std::string shown = PathToUtf8(folder);
  // The build script runs in the workspace, and cmd.exe cannot take a
  // network path (\\server\share) as its working folder: it starts in the
  // Windows folder instead, where CMake then finds nothing to build.
  const std::wstring& path = folder.native();
  if (role == BuildFolderRole::kWorkspace && path.size() >= 2 && IsSeparator(path[0]) &&
      IsSeparator(path[1])) {
    return "CMake cannot build in a network folder (a path starting with \\\\): " + shown +
           ". " + std::string(advice);
  }
  // ";" splits the path wherever CMake reads it as a list. The game's
  // post-build copy of the SDK's runtime DLL runs as a "cmd.exe /C" inside
  // another, whose quotes leave CMake's path and the workspace's and the
  // SDK's paths bare: "&" and "^" act there. Ninja reads "$" as the start of
  // a variable, and CMake does not escape it in the workspace's and the SDK's
  // paths in that command.
  const std::wstring_view unusable = role == BuildFolderRole::kTools
                                         ? std::wstring_view(L";&^")
                                         : std::wstring_view(L";&^$");
  if (const size_t at = folder.native().find_first_of(unusable); at != std::wstring::npos) {
    return "CMake cannot build in a folder whose path contains '" +
           std::string(1, static_cast<char>(folder.native()[at])) + "': " + shown + ". " +
           std::string(advice);
  }
  // Ninja runs the link and the post-build copy through "cmd.exe /C", which
  // replaces %NAME% by the variable's value wherever NAME is set.
  const std::wstring& text = folder.native();
  for (size_t open = text.find(L'%'); open != std::wstring::npos;) {
    const size_t close = text.find(L'%', open + 1);
    if (close == std::wstring::npos) break;
    const std::wstring name = text.substr(open + 1, close - open - 1);
    if (!name.empty() && ReadEnvironmentVariable(name.c_str())) {
      return "CMake cannot build in a folder whose path contains '" +
             PathToUtf8(text.substr(open, close - open + 1)) + "': " + shown + ". " +
             std::string(advice);
    }
    open = close;
  }
  size_t limit = 0;
  if (role == BuildFolderRole::kWorkspace) limit = kMaxWorkspaceLength;
  if (role == BuildFolderRole::kSdk) limit = kMaxSdkFolderLength;
  if (limit != 0 && folder.native().size() > limit) {
    return "Ninja cannot build in a folder whose path is longer than " + std::to_string(limit) +
           " characters: " + shown + ". " + std::string(advice);
  }
  return {};
}

std::string BuildFoldersProblem(const std::vector<BuildFolder>& folders) {
  for (const BuildFolder& folder : folders) {
    if (folder.path.empty()) continue;
    std::string problem = BuildFolderProblem(folder.path, folder.role, folder.advice);
    if (!problem.empty()) return problem;
  }
  return {};
}

int RunCmakeBuild(const ToolchainPaths& toolchain, const std::filesystem::path& source_dir,
                  const std::filesystem::path& sdk_dir, const LogCallback& log,
                  const StepProgressCallback& progress) {
  BuildScriptInputs inputs;
  inputs.vcvars64_bat = toolchain.vcvars64_bat;
  inputs.clang_dir = toolchain.clang_dir;
  inputs.cmake_dir = toolchain.cmake_dir;
  inputs.ninja_dir = toolchain.ninja_dir;
  inputs.sdk_dir = sdk_dir;
  inputs.c_compiler = JoinPath(toolchain.clang_dir, L"clang.exe");
  inputs.cxx_compiler = JoinPath(toolchain.clang_dir, L"clang++.exe");
  inputs.jobs = BuildJobCount(std::thread::hardware_concurrency());

  const std::filesystem::path build_dir = source_dir / L"out" / L"build" / L"win-amd64";
  // CMake writes its cache in UTF-8.
  ClearStaleBuildCache(build_dir, PathToUtf8(ForwardSlashes(inputs.cxx_compiler)), log);

  const std::filesystem::path temp = TempDirectoryOrEmpty();
  inputs.temp_dir = SelectBatchSafeTempDir(temp);
  const BuildScript script = ComposeBuildScript(inputs);
  // Absolute even without a temporary folder: cmd.exe runs in `source_dir`.
  const std::filesystem::path script_path =
      JoinPath(TemporaryDirectory(), L"brackenmoore_setup_build.cmd");
  {
    std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
    out << script.text;
  }

  const std::wstring command = L"cmd.exe /d /c call \"" + script_path.native() + L"\"";
  BuildProgressTracker tracker;
  int done = 0;
  int total = 0;
  int exit_code = 0;
  for (int attempt = 1;; ++attempt) {
    bool build_tool_failed = false;
    exit_code = RunProcessWithLog(command, source_dir.native(), [&](std::string line) {
      // Ninja passes on the compilers' CR LF lines through a stream that adds
      // a CR of its own.
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (IsNoisyBuildLine(line)) return;
      if (IsBuildToolRunFailure(line)) build_tool_failed = true;
      if (progress && tracker.Step(line, done, total)) progress(done, total);
      if (!line.empty() && log) log(line);
    }, script.environment);
    // CMake says so when Ninja did not start (a scanner still holding a
    // fresh ninja.exe, a start the system refused for a moment) or did not
    // end by itself, unlike a failed compile, which Ninja reports. A scanner
    // may still hold it when the next try configures, which runs Ninja too.
    // Ninja goes on from where it stopped, and configuring again is quick.
    if (exit_code == 0 || !build_tool_failed || attempt >= kBuildToolRunAttempts) break;
    if (log) log("[SETUP] CMake could not run Ninja; trying the build again...");
    Sleep(kBuildToolRetryDelayMs);
  }
  if (exit_code == 0 && progress && tracker.Finish(done, total)) progress(done, total);
  DeleteFileIfPresent(script_path);
  return exit_code;
}

}  // namespace brackenmoore
