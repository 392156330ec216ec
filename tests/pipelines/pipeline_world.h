#pragma once

// A machine for whole-job runs. On top of the toolchain fixture (the Visual
// Studio locator at its fixed path, a private search path and temporary
// folder) it holds what the job starts: a real vcvars64.bat run by the real
// cmd.exe, the real CMake and Ninja for Windows where Build Tools keep them
// (or where the portable download puts them), a stand-in clang, tar.exe and
// PowerShell on the search path, the stub SDK and a generated disc image of
// the game. The game's real sources are unpacked and built.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/program_runner.h"
#include "assets/sha256.h"
#include "assets/text_encoding.h"
#include "doubles/build_tool_scenarios.h"
#include "doubles/tool_double_scenario.h"
#include "fixtures/xdvdfs_image_builder.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/toolchain_world.h"

namespace brackenmoore {

class PipelineWorld : public ToolchainWorld {
 protected:
  static constexpr std::string_view kBuiltGame = "MZ built game";
  static constexpr std::string_view kBuiltDll = "MZ runtime dll";

  void SetUp() override {
    ToolchainWorld::SetUp();
    if (IsSkipped()) return;
    env_.Unset(L"CORVANE_SDK");
    env_.Set(L"LOCALAPPDATA", (temp_.path() / L"local app data").native());
    // Read by the real CMake when it configures a new build folder.
    env_.Set(L"CMAKE_TOOLCHAIN_FILE", WriteStandInCompilerToolchain(temp_.path()).native());
    tar_ = path_dir_ / L"tar.exe";
    powershell_ = path_dir_ / L"powershell.exe";
    ASSERT_TRUE(InstallToolDouble(powershell_));

    sdk_ = temp_.path() / L"corvane sdk";
    MakeSdk(sdk_);

    game_items_ = fixtures::GameTreeItems();
    game_items_.push_back({"$SystemUpdate/su20076000_00000000", false, "system update", 0});
    for (const fixtures::ImageItem& item : game_items_) {
      if (item.path == "default.xex") xex_ = fixtures::ItemContents(item);
    }
    assets::Sha256 hash;
    hash.Update(xex_.data(), xex_.size());
    xex_sha256_ = hash.FinalizeHex();
    image_ = temp_.path() / L"game image.iso";
    std::string error;
    ASSERT_TRUE(fixtures::WriteXdvdfsImage(image_, game_items_, {}, &error)) << error;
  }

  // The program under test, copied into the case's own folder so that its
  // <exe dir>\recompdata is the case's own.
  void PlaceProgram() {
    program_ = temp_.path() / L"program" / L"BrackenmooreRecompSetup.exe";
    std::filesystem::create_directories(program_.parent_path());
    ASSERT_TRUE(CopyFileW((BinaryDirectory() / L"BrackenmooreRecompSetup.exe").c_str(),
                          program_.c_str(), FALSE));
  }

  // Runs it as a launcher host does, for at most two minutes.
  ProgramRun RunSetup(std::vector<std::wstring> args,
                      const std::filesystem::path& working_dir = {}) {
    ProgramLaunch launch;
    launch.exe = program_;
    launch.args = std::move(args);
    launch.working_dir = working_dir;
    launch.timeout_ms = 120000;
    const ProgramRun run = RunProgram(launch);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    return run;
  }

  static void WriteText(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  static std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static bool IsFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  }

  static bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  static std::string Utf8(const std::filesystem::path& path) { return assets::PathToUtf8(path); }

  // Files below `folder` whose names a run gives only for a moment:
  // half-copied outputs and temporary files; with `all`, every file.
  static std::vector<std::string> LeftoverFiles(const std::filesystem::path& folder,
                                                bool all = false) {
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::wstring name = it->path().filename().native();
      const bool temporary =
          name.find(L".partial") != std::wstring::npos || name.find(L".tmp") != std::wstring::npos;
      if (it->is_regular_file(ec) && (all || temporary)) found.push_back(Utf8(it->path()));
    }
    return found;
  }

  // The stub SDK, with its runtime as a DLL that the build puts beside the game.
  static void MakeSdk(const std::filesystem::path& root) {
    ASSERT_TRUE(PlaceStubSdk(root, kBuiltDll));
  }

  // `scenario`'s current step also leaves every file below `from` in `to`,
  // as a download that unpacks there.
  static void CopyTreeTo(ToolScenario& scenario, const std::filesystem::path& from,
                         const std::filesystem::path& to) {
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::recursive_directory_iterator(from)) {
      if (entry.is_regular_file()) {
        scenario.Copy(entry.path(), to / std::filesystem::relative(entry.path(), from));
      }
    }
  }

  // An extracted copy of the game.
  std::filesystem::path MakeGameFolder() {
    const std::filesystem::path folder = temp_.path() / L"game folder";
    std::string error;
    EXPECT_TRUE(fixtures::WriteItemsToFolder(folder, game_items_, &error)) << error;
    return folder;
  }

  // Visual Studio through the locator, with a vcvars64.bat that succeeds and
  // the real CMake and Ninja where Build Tools keep them, or, with
  // `portable`, where Setup's own download puts them under `tools_dir`. The
  // clang stand-in is a portable LLVM under `tools_dir`.
  void PlaceToolchain(const std::filesystem::path& tools_dir, bool portable = false) {
    const std::filesystem::path vs = PlaceVisualStudio(true);
    WriteText(Vcvars(vs), "@echo off\r\nset \"VSCMD_ARG_TGT_ARCH=x64\"\r\n");
    clang_ = tools_dir / L"llvm" / L"bin" / L"clang++.exe";
    cmake_ = portable ? tools_dir / L"cmake" / L"bin" / L"cmake.exe" : VsCmakeDir(vs) / L"cmake.exe";
    ninja_ = portable ? tools_dir / L"ninja" / L"ninja.exe" : VsNinjaDir(vs) / L"ninja.exe";
    ASSERT_TRUE(PlaceCompiler(clang_.parent_path(), CompilerScenario()));
    ASSERT_TRUE(PlaceRealCmake(cmake_.parent_path()));
    ASSERT_TRUE(PlaceRealNinja(ninja_.parent_path()));
    if (portable) {
      // As a finished download leaves them.
      WriteText(tools_dir / L"cmake" / kUnpackFinishedMarker, "");
      WriteText(tools_dir / L"ninja" / kUnpackFinishedMarker, "");
    }
  }

  // The start of a compiler scenario: it answers detection.
  static ToolScenario DetectedCompiler() {
    ToolScenario scenario;
    scenario.When("-dumpmachine").Out(kMsvcTriple);
    return scenario;
  }

  // What the compiler stand-in does from now on.
  void SetCompiler(const CompilerRun& run) {
    const ToolScenario scenario = CompilerScenario(run);
    ASSERT_TRUE(SetToolScenario(clang_, scenario));
    ASSERT_TRUE(SetToolScenario(clang_.parent_path() / L"clang.exe", scenario));
  }

  // tar.exe unpacks the program's embedded sources into the workspace, after
  // whatever `extra` does.
  void PlaceTar(ToolScenario extra = {}) {
    ASSERT_TRUE(InstallToolDouble(tar_, extra.Unzip()));
  }

  static std::filesystem::path ReleaseDir(const std::filesystem::path& workspace) {
    return workspace / L"out" / L"build" / L"win-amd64" / L"Release";
  }

  // How often the stand-ins have run since they were placed: the locator,
  // clang, tar.exe and PowerShell.
  std::vector<size_t> ToolCallCounts() const {
    std::vector<size_t> counts;
    for (const std::filesystem::path& exe :
         {std::filesystem::path(kVsWherePath), clang_, tar_, powershell_}) {
      counts.push_back(ReadToolCalls(exe).size());
    }
    return counts;
  }

  // The compiler's runs for the build (not for detection), and its links of the game.
  std::vector<ToolCall> CompileCalls() const { return CompilerCalls(" -c "); }
  std::vector<ToolCall> LinkCalls() const { return CompilerCalls("-o Release\\brackenmoore.exe"); }

  std::vector<ToolCall> CompilerCalls(std::string_view part) const {
    std::vector<ToolCall> calls;
    for (const ToolCall& call : ReadToolCalls(clang_)) {
      if (call.command_line.find(part) != std::string::npos) calls.push_back(call);
    }
    return calls;
  }

  static std::string Forward(const std::filesystem::path& path) {
    std::string text = Utf8(path);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return text;
  }

  // What CMake prints when it configured the workspace against the SDK,
  // without the times it took.
  static std::vector<std::string> ConfigureLines(const std::filesystem::path& sdk,
                                                 const std::filesystem::path& workspace) {
    return {"-- Corvane SDK: " + Forward(sdk) + "/lib/cmake/corvane", "-- Configuring done",
            "-- Generating done",
            "-- Build files have been written to: " + Forward(workspace) + "/out/build/win-amd64"};
  }

  // A value CMake recorded in the workspace's build folder.
  static std::string CachedValue(const std::filesystem::path& workspace, std::string_view name) {
    std::ifstream in(workspace / L"out" / L"build" / L"win-amd64" / L"CMakeCache.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(std::string(name) + ":", 0) == 0) return line.substr(line.find('=') + 1);
    }
    return {};
  }

  std::filesystem::path program_;  // set by PlaceProgram
  std::filesystem::path tar_;
  std::filesystem::path powershell_;
  std::filesystem::path clang_;
  std::filesystem::path cmake_;
  std::filesystem::path ninja_;
  std::filesystem::path sdk_;
  std::filesystem::path image_;
  std::vector<fixtures::ImageItem> game_items_;
  std::string xex_;
  std::string xex_sha256_;
};

}  // namespace brackenmoore
