#pragma once

// Finds the four outside build tools: Visual Studio's vcvars64.bat, an LLVM
// clang that targets MSVC, CMake and Ninja. Detection only looks (fixed
// install locations, the system search path, the portable tools folder) and
// never changes anything; every call looks afresh.

#include <filesystem>
#include <optional>
#include <string>

namespace brackenmoore {

// An empty path means "not found".
struct ToolchainPaths {
  std::filesystem::path vcvars64_bat;  // full path of vcvars64.bat
  std::filesystem::path cmake_dir;     // holds cmake.exe
  std::filesystem::path ninja_dir;     // holds ninja.exe
  std::filesystem::path clang_dir;     // holds clang++.exe and clang.exe targeting MSVC
  // One two-line block per missing tool; empty exactly when all four were found.
  std::string missing_report;
};

inline constexpr wchar_t kVsWherePath[] =
    L"C:\\Program Files (x86)\\Microsoft Visual Studio\\Installer\\vswhere.exe";
inline constexpr wchar_t kStandardCmakeBinDir[] = L"C:\\Program Files\\CMake\\bin";
inline constexpr wchar_t kStandardLlvmBinDir[] = L"C:\\Program Files\\LLVM\\bin";

bool IsToolchainComplete(const ToolchainPaths& paths);

// Looks into Visual Studio (through its locator), `tools_dir` (portable
// tools; CMake and Ninja there only once Setup's unpacking of them finished,
// see kUnpackFinishedMarker), the search path and the standard install folders. Never fails:
// whatever is not found stays empty and is listed in `missing_report`.
ToolchainPaths DetectToolchain(const std::filesystem::path& tools_dir);

// Whether `dir` holds clang++.exe and clang.exe and clang++ names an MSVC
// target for "-dumpmachine".
bool IsMsvcClangDir(const std::filesystem::path& dir);

// The folder holding `relative_exe` under <tools_dir>\<name>, or under any one
// folder directly inside it (an archive unpacked into a single top folder).
std::optional<std::filesystem::path> FindPortableTool(const std::filesystem::path& tools_dir,
                                                      const std::filesystem::path& name,
                                                      const std::filesystem::path& relative_exe);

// The folder of the first `file_name` in the system's standard search order.
std::optional<std::filesystem::path> FindOnPath(const std::wstring& file_name);

}  // namespace brackenmoore
