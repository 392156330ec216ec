#pragma once

// A machine for detection and installation tests: the tool double placed at
// the fixed install locations inside the test Wine prefix, a private search
// path, temporary folder and tools folder. Every case starts from a prefix
// without Visual Studio, LLVM or CMake and leaves none behind. Programs using
// it share a CTest resource lock, since the fixed locations are shared.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "app/scoped_environment.h"
#include "app/temp_folder.h"
#include "assets/text_encoding.h"
#include "doubles/tool_double_scenario.h"
#include "toolchain/toolchain_detection.h"

namespace brackenmoore {

class ToolchainWorld : public ::testing::Test {
 protected:
  static constexpr const char* kMsvcTriple = "x86_64-pc-windows-msvc\r\n";

  void SetUp() override {
    // On a real Windows machine these folders would be the user's own tools.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
      GTEST_SKIP() << "places tools at fixed system paths; runs only inside the test Wine prefix";
    }
    RemoveFixedInstallations();
    path_dir_ = temp_.path() / L"path";
    tools_ = temp_.path() / L"tools";
    tmp_ = temp_.path() / L"it's temp";
    std::filesystem::create_directories(path_dir_);
    std::filesystem::create_directories(tmp_);
    // Only the private folder and the system folders: no stand-in PowerShell
    // or anything else the prefix puts on its search path.
    env_.Set(L"PATH", path_dir_.native() + L";C:\\windows\\system32;C:\\windows");
    env_.Set(L"TMP", tmp_.native());
    env_.Set(L"TEMP", tmp_.native());
  }

  void TearDown() override {
    if (!IsSkipped()) RemoveFixedInstallations();
  }

  static void RemoveFixedInstallations() {
    std::error_code ec;
    for (const wchar_t* folder :
         {L"C:\\Program Files (x86)\\Microsoft Visual Studio", L"C:\\Program Files\\LLVM",
          L"C:\\Program Files\\CMake", L"C:\\Program Files\\Ninja"}) {
      std::filesystem::remove_all(folder, ec);
    }
  }

  // Back to the machine a case starts from, for tables of cases.
  void ResetMachine() {
    RemoveFixedInstallations();
    std::error_code ec;
    for (const std::filesystem::path& folder : {VsFolder(), tools_, path_dir_}) {
      std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::create_directories(path_dir_);
  }

  std::filesystem::path VsFolder() const { return temp_.path() / L"VS 2022 BuildTools"; }

  static std::filesystem::path VsClangDir(const std::filesystem::path& vs) {
    return vs / L"VC\\Tools\\Llvm\\x64\\bin";
  }
  static std::filesystem::path VsCmakeDir(const std::filesystem::path& vs) {
    return vs / L"Common7\\IDE\\CommonExtensions\\Microsoft\\CMake\\CMake\\bin";
  }
  static std::filesystem::path VsNinjaDir(const std::filesystem::path& vs) {
    return vs / L"Common7\\IDE\\CommonExtensions\\Microsoft\\CMake\\Ninja";
  }
  static std::filesystem::path Vcvars(const std::filesystem::path& vs) {
    return vs / L"VC\\Auxiliary\\Build\\vcvars64.bat";
  }

  static void PutFile(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }

  // The locator at its fixed path, answering with `answer`.
  static void PlaceLocator(const ToolScenario& answer) {
    ASSERT_TRUE(InstallToolDouble(kVsWherePath, answer));
  }

  // A Visual Studio installation folder, reported by the locator for both
  // of its queries.
  std::filesystem::path PlaceVisualStudio(bool with_vcvars) {
    const std::filesystem::path vs = VsFolder();
    std::filesystem::create_directories(vs);
    if (with_vcvars) PutFile(Vcvars(vs));
    PlaceLocator(ToolScenario().Out(assets::PathToUtf8(vs) + "\r\n"));
    return vs;
  }

  // clang++.exe and clang.exe in `dir`, printing `triple` for -dumpmachine.
  static void PlaceClang(const std::filesystem::path& dir, const char* triple = kMsvcTriple) {
    ASSERT_TRUE(InstallToolDouble(dir / L"clang++.exe", ToolScenario().Out(triple)));
    ASSERT_TRUE(InstallToolDouble(dir / L"clang.exe", ToolScenario().Out(triple)));
  }

  // Adds to `scenario` what an LLVM installation leaves behind: clang++.exe
  // and clang.exe in `dir`, printing `triple` for -dumpmachine.
  static ToolScenario& InstallsClang(ToolScenario& scenario, const std::filesystem::path& dir,
                                     const char* triple = kMsvcTriple) {
    const std::string answer = ToolScenario().Out(triple).text();
    for (const wchar_t* name : {L"clang++", L"clang"}) {
      scenario.Copy(ToolDoubleProgram(), dir / (std::wstring(name) + L".exe"))
          .Write(dir / (std::wstring(name) + L".scenario"), answer);
    }
    return scenario;
  }

  TempFolder temp_;
  ScopedEnvironment env_;
  std::filesystem::path path_dir_;
  std::filesystem::path tools_;
  std::filesystem::path tmp_;
};

}  // namespace brackenmoore
