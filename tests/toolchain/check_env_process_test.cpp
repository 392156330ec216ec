// The real program in its environment-check mode, run as a launcher host runs
// it, against tools placed where a real installation puts them.

#include <gtest/gtest.h>

#include "app/program_runner.h"
#include "toolchain/toolchain_world.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

using CheckEnvProcessTest = ToolchainWorld;

TEST_F(CheckEnvProcessTest, ExitCodeSaysWhetherAllFourToolsAreThereAndNothingIsPrinted) {
  const fs::path local_app_data = temp_.path() / L"local";
  const fs::path tools = local_app_data / L"BrackenmooreRecomp" / L"tools";
  env_.Set(L"LOCALAPPDATA", local_app_data.native());

  const struct {
    const char* name;
    bool place_tools;
    bool place_ninja;
    int exit_code;
  } cases[] = {
      {"empty prefix", false, false, 1},
      {"all four tools", true, true, 0},
      {"Ninja missing", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFixedInstallations();
    std::error_code ec;
    fs::remove_all(tools, ec);
    if (c.place_tools) {
      PlaceVisualStudio(/*with_vcvars=*/true);
      PlaceClang(kStandardLlvmBinDir);
      ASSERT_TRUE(InstallToolDouble(fs::path(kStandardCmakeBinDir) / L"cmake.exe"));
    }
    if (c.place_ninja) {
      ASSERT_TRUE(InstallToolDouble(tools / L"ninja" / L"ninja.exe"));
    }

    ProgramLaunch launch;
    launch.exe = BinaryDirectory() / L"BrackenmooreRecompSetup.exe";
    launch.args = {L"--check-env"};
    const ProgramRun run = RunProgram(launch);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.std_out, "");
    EXPECT_EQ(run.std_err, "");
  }
}

}  // namespace
}  // namespace brackenmoore
