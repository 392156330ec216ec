// The compiler stand-in's link fails as a real linker's does: without an
// output file. Under Wine, cmd.exe goes on after "&&" past a failed link and
// Ninja reads success, so what the link left is all that shows the failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "app/program_runner.h"
#include "doubles/tool_double_scenario.h"
#include "fixtures/small_drive.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

TEST(ToolDoubleTest, ALinkThatCannotWriteItsOutputLeavesNone) {
  fixtures::SmallDrive drive;
  BM_REQUIRE_SMALL_DRIVE(drive);
  const fs::path linker = drive.folder() / L"llvm" / L"clang++.exe";
  ASSERT_TRUE(InstallToolDouble(linker, ToolScenario().WriteOutput(std::string(64 * 1024, 'M'))));
  const fs::path game = drive.folder() / L"Release" / L"brackenmoore.exe";
  fs::create_directories(game.parent_path());
  ASSERT_TRUE(drive.LeaveFree(16 * 1024));  // the record of the call fits, the game does not

  ProgramLaunch launch;
  launch.exe = linker;
  launch.args = {L"-fuse-ld=lld-link", L"main.cpp.obj", L"-o", game.native()};
  const ProgramRun run = RunProgram(launch);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.std_err.find("error: cannot write"), std::string::npos) << run.std_err;
  std::error_code ec;
  EXPECT_FALSE(fs::exists(game, ec));
}

}  // namespace
}  // namespace brackenmoore
