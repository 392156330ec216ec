#include "doubles/build_tool_scenarios.h"

namespace brackenmoore {

namespace {

const std::filesystem::path kBuildDir = L"out\\build\\win-amd64";

}  // namespace

std::filesystem::path CmakeDoubleReleaseDir() { return kBuildDir / L"Release"; }

ToolScenario CmakeBuildScenario(const CmakeDoubleRun& run) {
  ToolScenario scenario;
  // The build call also contains "--preset win-amd64", so it comes first.
  scenario.When("--build --preset win-amd64-release");
  for (const std::string& line : run.build_lines) scenario.Out(line + "\r\n");
  if (run.build_exit == 0) {
    const std::filesystem::path release = CmakeDoubleReleaseDir();
    if (run.game_exe.empty()) {
      scenario.Write(release / L"brackenmoore.exe", "MZ stand-in for the built game");
    } else {
      scenario.Copy(run.game_exe, release / L"brackenmoore.exe");
    }
    for (const std::wstring& dll : run.dlls) scenario.Write(release / dll, "MZ stand-in DLL");
  }
  scenario.Exit(run.build_exit);

  scenario.When("--preset win-amd64");
  if (run.configure_exit == 0) {
    for (const std::string& name : run.print_env) scenario.Out(name + "=").OutEnv(name).Out("\r\n");
    scenario.Out("-- Configuring done (0.4s)\r\n-- Generating done (0.1s)\r\n");
    if (!run.cxx_compiler.empty()) {
      scenario.Write(kBuildDir / L"CMakeCache.txt",
                     "# This is the CMakeCache file.\n"
                     "CMAKE_CXX_COMPILER:FILEPATH=" +
                         run.cxx_compiler + "\n");
    }
  } else {
    scenario.Err(
        "CMake Error: Could not find a package configuration file provided by "
        "\"corvane\"\r\n-- Configuring incomplete, errors occurred!\r\n");
  }
  scenario.Exit(run.configure_exit);

  scenario.Otherwise().Err("CMake Error: unexpected arguments\r\n").Exit(1);
  return scenario;
}

}  // namespace brackenmoore
