#pragma once

// A machine for whole-job runs. On top of the toolchain fixture (the Visual
// Studio locator at its fixed path, a private search path and temporary
// folder) it holds stand-ins for everything the job starts: clang, CMake and
// Ninja as portable tools, tar.exe and PowerShell on the search path, a real
// vcvars64.bat run by the real cmd.exe, a stub SDK folder and a generated disc
// image of the game.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "assets/sha256.h"
#include "assets/text_encoding.h"
#include "doubles/tool_double_scenario.h"
#include "fixtures/xdvdfs_image_builder.h"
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

  static void MakeSdk(const std::filesystem::path& root) {
    WriteText(root / L"bin" / L"corvane.exe", "MZ");
    WriteText(root / L"lib" / L"cmake" / L"corvane" / L"corvaneConfig.cmake", "# corvane\n");
  }

  // An extracted copy of the game.
  std::filesystem::path MakeGameFolder() {
    const std::filesystem::path folder = temp_.path() / L"game folder";
    std::string error;
    EXPECT_TRUE(fixtures::WriteItemsToFolder(folder, game_items_, &error)) << error;
    return folder;
  }

  // Visual Studio through the locator, with a vcvars64.bat that succeeds;
  // clang, CMake and Ninja as portable tools under `tools_dir`.
  void PlaceToolchain(const std::filesystem::path& tools_dir) {
    const std::filesystem::path vs = PlaceVisualStudio(true);
    WriteText(Vcvars(vs), "@echo off\r\nset \"VSCMD_ARG_TGT_ARCH=x64\"\r\n");
    clang_ = tools_dir / L"llvm" / L"bin" / L"clang++.exe";
    cmake_ = tools_dir / L"cmake" / L"bin" / L"cmake.exe";
    ninja_ = tools_dir / L"ninja" / L"ninja.exe";
    PlaceClang(clang_.parent_path());
    ASSERT_TRUE(InstallToolDouble(ninja_));
    ASSERT_TRUE(InstallToolDouble(cmake_));
  }

  // tar.exe leaves a source tree in `workspace`, plus whatever `extra` adds.
  void PlaceTar(const std::filesystem::path& workspace, ToolScenario extra = {}) {
    extra.Out("x brackenmoore_manifest.toml\r\nx CMakePresets.json\r\n")
        .Write(workspace / L"brackenmoore_manifest.toml", "[game]\r\nname = \"brackenmoore\"\r\n")
        .Write(workspace / L"CMakePresets.json", "{\"version\": 6}\r\n");
    ASSERT_TRUE(InstallToolDouble(tar_, extra));
  }

  static std::filesystem::path ReleaseDir(const std::filesystem::path& workspace) {
    return workspace / L"out" / L"build" / L"win-amd64" / L"Release";
  }

  static std::string NinjaLine(int done, int total) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
    // "literal" + std::to_string(...).
    std::string line = "[";
    line += std::to_string(done);
    line += '/';
    line += std::to_string(total);
    line += "] Building CXX object src/unit";
    line += std::to_string(done);
    line += ".cpp.obj";
    return line;
  }

  // CMake configures quietly and builds in `steps` Ninja steps (with one
  // line of compiler chatter after the first), leaving the game and a DLL
  // in the workspace's Release folder.
  static ToolScenario CmakeBuilds(const std::filesystem::path& workspace, int steps,
                                  bool writes_game = true) {
    std::string ninja;
    for (int done = 1; done <= steps; ++done) {
      ninja += NinjaLine(done, steps) + "\r\n";
      if (done == 1) ninja += "2 warnings generated.\r\n";
    }
    ToolScenario scenario;
    scenario.When("--build").Out(ninja);
    if (writes_game) scenario.Write(ReleaseDir(workspace) / L"brackenmoore.exe", kBuiltGame);
    scenario.Write(ReleaseDir(workspace) / L"corvane_runtime.dll", kBuiltDll)
        .Write(ReleaseDir(workspace) / L"brackenmoore.pdb", "pdb")
        .Otherwise()
        .Out("-- Configuring done\r\n-- Generating done\r\n");
    return scenario;
  }

  // How often each stand-in has run since it was placed.
  std::vector<size_t> ToolCallCounts() const {
    std::vector<size_t> counts;
    for (const std::filesystem::path& exe :
         {std::filesystem::path(kVsWherePath), clang_, cmake_, ninja_, tar_, powershell_}) {
      counts.push_back(ReadToolCalls(exe).size());
    }
    return counts;
  }

  std::vector<ToolCall> BuildCalls() const {
    std::vector<ToolCall> builds;
    for (const ToolCall& call : ReadToolCalls(cmake_)) {
      if (call.command_line.find("--build") != std::string::npos) builds.push_back(call);
    }
    return builds;
  }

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
