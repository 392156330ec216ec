#include "toolchain/toolchain_detection.h"

#include <windows.h>

#include <system_error>

#include "assets/text_encoding.h"
#include "platform/file_system.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/process_runner.h"

namespace brackenmoore {

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kLocatorQueryWithCppTools[] =
    L"\" -latest -products * -requires Microsoft.VisualStudio.Component.VC.Tools.x86.x64 "
    L"-property installationPath";
constexpr wchar_t kLocatorQueryAnyInstallation[] =
    L"\" -latest -products * -property installationPath";

constexpr char kMissingVisualStudio[] =
    "  - Visual Studio Build Tools (Desktop development with C++ / MSVC + Windows SDK)\n"
    "    Install: winget install Microsoft.VisualStudio.2022.BuildTools --override \"--wait "
    "--passive --add Microsoft.VisualStudio.Workload.VCTools --includeRecommended\"\n";
constexpr char kMissingClang[] =
    "  - LLVM / Clang (clang++.exe)\n"
    "    Install: winget install LLVM.LLVM\n";
constexpr char kMissingCmake[] =
    "  - CMake (>= 3.25)\n"
    "    Install: winget install Kitware.CMake\n";
constexpr char kMissingNinja[] =
    "  - Ninja Build\n"
    "    Install: winget install Ninja-build.Ninja\n";

// Entries whose status cannot be read count as absent. Tools may sit under
// a data folder whose paths pass MAX_PATH.
bool IsRegularFile(const fs::path& path) { return IsRegularFileAt(path); }

bool IsFolder(const fs::path& path) { return IsFolderAt(path); }

// A program path for a command line: CreateProcessW cannot start a program
// by a path of MAX_PATH characters or more, but its short form often fits.
std::wstring RunnablePath(const fs::path& program) {
  if (program.native().size() < MAX_PATH) return program.native();
  const std::wstring extended = ExtendedLengthPath(program);
  const DWORD size = GetShortPathNameW(extended.c_str(), nullptr, 0);
  if (size == 0) return program.native();
  std::wstring short_path(size, L'\0');
  const DWORD length = GetShortPathNameW(extended.c_str(), short_path.data(), size);
  if (length == 0 || length >= size) return program.native();
  short_path.resize(length);
  if (short_path.rfind(L"\\\\?\\", 0) == 0) short_path.erase(0, 4);
  return short_path;
}

std::string TrimTrailingLineEndsAndSpaces(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The installation folder the locator reports: preferably one with the MSVC
// x64 tools, else any, so an installation without them still lends its
// CMake, Ninja and clang. Empty when there is none.
fs::path LocateVisualStudio() {
  const std::wstring quoted_locator = L"\"" + std::wstring(kVsWherePath);
  std::string folder = TrimTrailingLineEndsAndSpaces(
      CaptureProcessOutput(quoted_locator + kLocatorQueryWithCppTools));
  if (folder.empty()) {
    folder = TrimTrailingLineEndsAndSpaces(
        CaptureProcessOutput(quoted_locator + kLocatorQueryAnyInstallation));
  }
  if (folder.empty()) return {};
  return fs::path(assets::Utf8ToWide(folder));
}

// A portable tool that Setup downloads into the tools folder, once its
// unpacking finished.
std::optional<fs::path> FindSetupInstalledTool(const fs::path& tools_dir, const fs::path& name,
                                               const fs::path& relative_exe) {
  if (tools_dir.empty() || !IsUnpackFinished(tools_dir / name)) return std::nullopt;
  return FindPortableTool(tools_dir, name, relative_exe);
}

}  // namespace

bool IsToolchainComplete(const ToolchainPaths& paths) {
  return !paths.vcvars64_bat.empty() && !paths.cmake_dir.empty() && !paths.ninja_dir.empty() &&
         !paths.clang_dir.empty();
}

ToolchainPaths DetectToolchain(const fs::path& tools_dir) {
  ToolchainPaths paths;
  fs::path vs_clang_dir;

  if (IsRegularFile(kVsWherePath)) {
    const fs::path vs = LocateVisualStudio();
    if (!vs.empty()) {
      const fs::path vcvars = vs / L"VC\\Auxiliary\\Build\\vcvars64.bat";
      const fs::path cmake = vs / L"Common7\\IDE\\CommonExtensions\\Microsoft\\CMake\\CMake\\bin";
      const fs::path ninja = vs / L"Common7\\IDE\\CommonExtensions\\Microsoft\\CMake\\Ninja";
      const fs::path clang = vs / L"VC\\Tools\\Llvm\\x64\\bin";
      if (IsRegularFile(vcvars)) paths.vcvars64_bat = vcvars;
      if (IsRegularFile(cmake / L"cmake.exe")) paths.cmake_dir = cmake;
      if (IsRegularFile(ninja / L"ninja.exe")) paths.ninja_dir = ninja;
      if (IsRegularFile(clang / L"clang++.exe")) vs_clang_dir = clang;
    }
  }

  if (paths.cmake_dir.empty()) {
    if (auto dir = FindSetupInstalledTool(tools_dir, L"cmake", L"bin\\cmake.exe")) {
      paths.cmake_dir = *dir;
    } else if (auto on_path = FindOnPath(L"cmake.exe")) {
      paths.cmake_dir = *on_path;
    } else if (IsRegularFile(fs::path(kStandardCmakeBinDir) / L"cmake.exe")) {
      paths.cmake_dir = kStandardCmakeBinDir;
    }
  }

  if (paths.ninja_dir.empty()) {
    if (auto dir = FindSetupInstalledTool(tools_dir, L"ninja", L"ninja.exe")) {
      paths.ninja_dir = *dir;
    } else if (auto on_path = FindOnPath(L"ninja.exe")) {
      paths.ninja_dir = *on_path;
    }
  }

  // The standard LLVM install wins over the clang that ships with Visual
  // Studio. Later candidates are only looked up when needed.
  if (IsMsvcClangDir(kStandardLlvmBinDir)) {
    paths.clang_dir = kStandardLlvmBinDir;
  } else if (IsMsvcClangDir(vs_clang_dir)) {
    paths.clang_dir = vs_clang_dir;
  } else if (auto portable = FindPortableTool(tools_dir, L"llvm", L"bin\\clang++.exe");
             portable && IsMsvcClangDir(*portable)) {
    paths.clang_dir = *portable;
  } else if (auto on_path = FindOnPath(L"clang++.exe"); on_path && IsMsvcClangDir(*on_path)) {
    paths.clang_dir = *on_path;
  }

  if (paths.vcvars64_bat.empty()) paths.missing_report += kMissingVisualStudio;
  if (paths.clang_dir.empty()) paths.missing_report += kMissingClang;
  if (paths.cmake_dir.empty()) paths.missing_report += kMissingCmake;
  if (paths.ninja_dir.empty()) paths.missing_report += kMissingNinja;
  return paths;
}

bool IsMsvcClangDir(const fs::path& dir) {
  if (dir.empty()) return false;
  const fs::path clang_cpp = dir / L"clang++.exe";
  if (!IsRegularFile(clang_cpp) || !IsRegularFile(dir / L"clang.exe")) return false;
  std::string triple = CaptureProcessOutput(L"\"" + RunnablePath(clang_cpp) + L"\" -dumpmachine");
  for (char& c : triple) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return triple.size() >= 4 && triple.find("msvc") != std::string::npos;
}

std::optional<fs::path> FindPortableTool(const fs::path& tools_dir, const fs::path& name,
                                         const fs::path& relative_exe) {
  if (tools_dir.empty()) return std::nullopt;
  const fs::path base = tools_dir / name;
  if (!IsFolder(base)) return std::nullopt;
  if (IsRegularFile(base / relative_exe)) return (base / relative_exe).parent_path();

  // FindFirstFileW rather than a directory iterator: it takes the long form.
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = ExtendedLengthPath(base / L"*");
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<fs::path> result;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const fs::path candidate = base / name / relative_exe;
    if (IsFolder(base / name) && IsRegularFile(candidate)) {
      result = candidate.parent_path();
      break;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return result;
}

std::optional<fs::path> FindOnPath(const std::wstring& file_name) {
  wchar_t found[MAX_PATH];
  const DWORD length = SearchPathW(nullptr, file_name.c_str(), nullptr, MAX_PATH, found, nullptr);
  // A length of MAX_PATH or more is the size the match would need: it did
  // not fit, so there is no usable path.
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return fs::path(std::wstring(found, length)).parent_path();
}

}  // namespace brackenmoore
