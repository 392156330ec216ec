// Installation runs against stand-ins: PowerShell and winget on a private
// search path do what each installer would leave behind on the machine.

#include "toolchain/tool_installer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "assets/text_encoding.h"
#include "toolchain/powershell_script_text.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/toolchain_world.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// These must equal the file names the installer gives its scripts: the tests look for them in
// tmp_, match them against command lines and compare them with ScriptsRun().
constexpr char kVsScript[] = "brackenmoore_install_vsbt.ps1";
constexpr char kLlvmScript[] = "brackenmoore_install_llvm.ps1";
constexpr char kCmakeScript[] = "brackenmoore_install_cmake.ps1";
constexpr char kNinjaScript[] = "brackenmoore_install_ninja.ps1";

class ToolInstallerTest : public ToolchainWorld {
 protected:
  void SetUp() override {
    ToolchainWorld::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches the machine.
    if (IsSkipped()) return;
    powershell_ = path_dir_ / L"powershell.exe";
    // Only the path is set here. A test that wants winget to be present installs the double
    // itself.
    winget_ = path_dir_ / L"winget.exe";
    ASSERT_TRUE(InstallToolDouble(powershell_));
  }

  // Everything but what the case leaves out.
  fs::path PlaceTools(bool vs, bool clang, bool cmake, bool ninja) {
    // With vs false the folder is still returned, so that a scenario can write the missing vcvars
    // file there later.
    const fs::path vs_dir = PlaceVisualStudio(vs);
    if (clang) PlaceClang(kStandardLlvmBinDir);
    if (cmake) PutFile(fs::path(kStandardCmakeBinDir) / L"cmake.exe");
    if (ninja) {
      PutFile(tools_ / L"ninja" / L"ninja.exe");
      // Without this mark, detection passes over a portable tool.
      PutFile(tools_ / L"ninja" / kUnpackFinishedMarker);  // as a finished download leaves it
    }
    return vs_dir;
  }

  // The callbacks append to the members, so a test that calls this in a loop clears the ones it
  // compares. tools_ is read at the time of the call, which lets a test swap the folder after
  // placing tools.
  bool Ensure(ToolchainPaths& paths, std::string& error) {
    return EnsureBuildTools(
        tools_, paths, [this](const std::string& line) { log_.push_back(line); },
        [this](const std::string& text) { status_.push_back(text); },
        [this](double fraction, const std::string& caption) {
          progress_.emplace_back(fraction, caption);
        },
        error);
  }

  // Gives the script names in the order they were run. This relies on each command line ending in
  // a quoted script path: in ...\a.ps1" the text after the last backslash has six characters, and
  // the -2 takes off the backslash position and the closing quote, which leaves a.ps1.
  std::vector<std::string> ScriptsRun() const {
    std::vector<std::string> names;
    for (const ToolCall& call : ReadToolCalls(powershell_)) {
      const size_t slash = call.command_line.find_last_of('\\');
      names.push_back(call.command_line.substr(slash + 1, call.command_line.size() - slash - 2));
    }
    return names;
  }

  // The result is dereferenced directly, so the temp path must be expressible in the narrow
  // encoding.
  std::string NarrowTemp(const wchar_t* name) const { return *assets::PathToNarrow(tmp_ / name); }

  fs::path powershell_;
  fs::path winget_;
  std::vector<std::string> log_;
  std::vector<std::string> status_;
  std::vector<std::pair<double, std::string>> progress_;
};

TEST_F(ToolInstallerTest, CompleteToolchainInstallsNothingAndReportsNothing) {
  PlaceTools(true, true, true, true);
  // winget is present although nothing should use it, so that an unwanted call would show up in
  // its record.
  ASSERT_TRUE(InstallToolDouble(winget_));
  ToolchainPaths paths;
  std::string error;
  EXPECT_TRUE(Ensure(paths, error));
  EXPECT_TRUE(IsToolchainComplete(paths));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(status_.empty());
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(ReadToolCalls(powershell_).empty());
  EXPECT_TRUE(ReadToolCalls(winget_).empty());
}

TEST_F(ToolInstallerTest, OnlyVisualStudioMissingRunsOnlyItsInstaller) {
  // The Visual Studio folder exists but has no vcvars file, which is enough to make it count as
  // missing.
  const fs::path vs = PlaceTools(false, true, true, true);
  ASSERT_TRUE(InstallToolDouble(winget_));
  const fs::path bootstrapper = tmp_ / L"vs_buildtools.exe";
  // The script's part is played by files: the bootstrapper it would download and the vcvars file
  // its installation would leave, which detection must then find. The empty line after the first
  // message checks that blank output does not reach the log.
  ASSERT_TRUE(SetToolScenario(
      powershell_, ToolScenario()
                       .Write(bootstrapper, "MZ")
                       .Write(Vcvars(vs), "@echo off\r\n")
                       .Out("[TOOLS] Launching Visual Studio Build Tools installer (UAC prompt "
                            "may appear)...\r\n\r\n")
                       .Out("[TOOLS] Visual Studio Build Tools exited with code 3010.\r\n")));
  ToolchainPaths paths;
  std::string error;
  EXPECT_TRUE(Ensure(paths, error)) << error;
  EXPECT_EQ(paths.vcvars64_bat, Vcvars(vs));
  EXPECT_TRUE(IsToolchainComplete(paths));

  EXPECT_EQ(progress_, (std::vector<std::pair<double, std::string>>{
                           {0.04, "Installing Visual Studio Build Tools (C++ workload)..."}}));
  EXPECT_EQ(status_, std::vector<std::string>{
                         "Installing Visual Studio Build Tools (MSVC + Windows SDK)..."});
  // The first line is not in the scenario's output, so it comes from the installer itself, ahead
  // of anything the script prints.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[TOOLS] Downloading Visual Studio Build Tools bootstrapper...",
                      "[TOOLS] Launching Visual Studio Build Tools installer (UAC prompt may "
                      "appear)...",
                      "[TOOLS] Visual Studio Build Tools exited with code 3010."}));

  const std::vector<ToolCall> calls = ReadToolCalls(powershell_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command_line, "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" +
                                       assets::PathToUtf8(tmp_ / kVsScript) + "\"");
  // The script runs in the temp folder, not in the folder of the calling program.
  EXPECT_EQ(calls[0].working_dir, assets::PathToUtf8(tmp_));
  ASSERT_TRUE(calls[0].script.has_value());
  // The script file is deleted after the run, so its content is compared through the copy that the
  // double recorded while it ran.
  EXPECT_EQ(*calls[0].script, ToScriptFileBytes(BuildVsBuildToolsScript(
                                  kVsBuildToolsBootstrapperUrl, NarrowTemp(L"vs_buildtools.exe"))));
  // The path must be a complete single-quoted literal on a CR LF line of its own.
  EXPECT_NE(calls[0].script->find("\r\n$exePath = '" +
                                  EscapePowerShellSingleQuoted(NarrowTemp(L"vs_buildtools.exe")) +
                                  "'\r\n"),
            std::string::npos);
  // Shows that the escaping had work to do: the temp folder's name contains an apostrophe, which
  // PowerShell needs doubled inside single quotes. Left single, it would end the string in the
  // middle of the path.
  EXPECT_NE(calls[0].script->find("it''s temp"), std::string::npos);
  // Both the download and the script must be gone after a successful run.
  EXPECT_FALSE(fs::exists(bootstrapper));
  EXPECT_FALSE(fs::exists(tmp_ / kVsScript));
  EXPECT_TRUE(ReadToolCalls(winget_).empty());
}

TEST_F(ToolInstallerTest, VisualStudioInstallerOutcomeFollowsPowerShellsExitCode) {
  // The script itself turns the bootstrapper's 3010 (restart required) into 0.
  const struct {
    const char* name;
    ToolScenario powershell;
    bool powershell_on_path;
    bool ok;
    const char* error;
  } cases[] = {
      {"bootstrapper asked for a restart",
       ToolScenario().Out("[TOOLS] Visual Studio Build Tools exited with code 3010.\r\n"), true,
       true, ""},
      {"bootstrapper failed",
       ToolScenario()
           .Out("[TOOLS] Visual Studio Build Tools exited with code 1603.\r\n")
           .Exit(1603),
       true, false,
       "Automatic installation of Visual Studio Build Tools failed (exit code 1603). Install "
       "Desktop development with C++ manually or re-run Setup."},
      {"no PowerShell", ToolScenario(), false, false,
       "Automatic installation of Visual Studio Build Tools failed (exit code -1). Install "
       "Desktop development with C++ manually or re-run Setup."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetToolScenario(powershell_, c.powershell));
    // Leaves the folder with the double off the search path. PATH is not put back inside the loop,
    // so this case has to stay last.
    if (!c.powershell_on_path) env_.Set(L"PATH", L"C:\\windows\\system32;C:\\windows");
    std::string error;
    // Both callbacks may be null, even when the script prints lines.
    EXPECT_EQ(InstallVsBuildTools(nullptr, nullptr, error), c.ok);
    EXPECT_EQ(error, c.error);
    // The script file has to go after a failure too, and even when PowerShell never started.
    EXPECT_FALSE(fs::exists(tmp_ / kVsScript));
  }
}

TEST_F(ToolInstallerTest, LlvmComesFromWingetOrElseFromTheGitHubInstaller) {
  const std::string winget_line = "[TOOLS] Installing LLVM/Clang via winget (LLVM.LLVM)...";
  const std::string github_line =
      "[TOOLS] Downloading LLVM/Clang installer from GitHub Releases...";
  const auto fallback_line = [](const std::string& code) {
    return "[TOOLS] winget LLVM install did not complete (exit code " + code +
           "); falling back to GitHub Releases...";
  };
  // InstallsClang extends the scenario passed to it, so these two are built as named objects
  // before the table copies them.
  ToolScenario winget_installs_clang = ToolScenario().Out("Successfully installed\r\n\r\n");
  InstallsClang(winget_installs_clang, kStandardLlvmBinDir);
  // This clang lands in the same folder but answers with a GNU target, so it does not count as
  // installed.
  ToolScenario winget_installs_gnu_clang = ToolScenario().Out("Successfully installed\r\n");
  InstallsClang(winget_installs_gnu_clang, kStandardLlvmBinDir, "x86_64-w64-windows-gnu\r\n");

  // An exit code of 0 from winget is not enough; a clang that targets MSVC must be in place
  // afterwards. That is why the third case falls back to GitHub although its log line gives exit
  // code 0.
  const struct {
    const char* name;
    bool winget_present;
    ToolScenario winget;
    std::vector<std::string> log;
    bool github_installer_runs;
  } cases[] = {
      {"no winget", false, ToolScenario(), {github_line}, true},
      {"winget fails",
       true,
       ToolScenario().Out("No package found\r\n").Exit(-1978335212),
       {winget_line, "No package found", fallback_line("-1978335212"), github_line},
       true},
      {"winget succeeds without an MSVC clang",
       true,
       winget_installs_gnu_clang,
       {winget_line, "Successfully installed", fallback_line("0"), github_line},
       true},
      {"winget succeeds",
       true,
       winget_installs_clang,
       {winget_line, "Successfully installed"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass ends with a usable clang in the standard folder, which must not carry over into
    // the next one.
    ResetMachine();
    if (c.winget_present) {
      ASSERT_TRUE(InstallToolDouble(winget_, c.winget));
    }
    // The GitHub route is ready in every case, also where it must not be used, so a needless run
    // would be recorded and fail the count below.
    ToolScenario github = ToolScenario().Write(tmp_ / L"LLVM-win64.exe", "MZ");
    ASSERT_TRUE(InstallToolDouble(powershell_, InstallsClang(github, kStandardLlvmBinDir)));
    // log_ belongs to the fixture and would otherwise still hold the previous case's lines;
    // statuses is new in each pass.
    log_.clear();
    std::vector<std::string> statuses;
    std::string error;

    EXPECT_TRUE(InstallLlvmClang([this](const std::string& line) { log_.push_back(line); },
                                 [&statuses](const std::string& s) { statuses.push_back(s); },
                                 error))
        << error;
    // The status is announced once, even when winget and the GitHub installer both run.
    EXPECT_EQ(statuses, std::vector<std::string>{"Installing LLVM / Clang++..."});
    EXPECT_EQ(log_, c.log);
    if (c.winget_present) {
      const std::vector<ToolCall> winget_calls = ReadToolCalls(winget_);
      ASSERT_EQ(winget_calls.size(), 1u);
      EXPECT_EQ(winget_calls[0].command_line,
                "winget.exe install --id LLVM.LLVM --exact --silent --accept-package-agreements "
                "--accept-source-agreements");
      // winget is started in the temp folder, like the scripts.
      EXPECT_EQ(winget_calls[0].working_dir, assets::PathToUtf8(tmp_));
    }
    const std::vector<ToolCall> calls = ReadToolCalls(powershell_);
    // Also guards calls[0] below, which exists only if the GitHub installer ran.
    ASSERT_EQ(calls.size(), c.github_installer_runs ? 1u : 0u);
    if (c.github_installer_runs) {
      ASSERT_TRUE(calls[0].script.has_value());
      EXPECT_EQ(*calls[0].script, ToScriptFileBytes(BuildLlvmInstallerScript(
                                      kGitHubApiBase, NarrowTemp(L"LLVM-win64.exe"))));
      EXPECT_NE(calls[0].script->find("it''s temp"), std::string::npos);
      EXPECT_FALSE(fs::exists(tmp_ / L"LLVM-win64.exe"));
      EXPECT_FALSE(fs::exists(tmp_ / kLlvmScript));
    }
  }
}

TEST_F(ToolInstallerTest, FirstFailingInstallationEndsTheRun) {
  // Both LLVM and CMake are missing, so there is a later installation that the failure has to
  // prevent.
  PlaceTools(true, false, false, true);
  ASSERT_TRUE(SetToolScenario(
      powershell_,
      ToolScenario().Err("No LLVM win64 installer found in latest GitHub release.\r\n").Exit(1)));
  ToolchainPaths paths;
  // The starting text shows that a failure replaces the message instead of adding to it.
  std::string error = "untouched until a failure";
  EXPECT_FALSE(Ensure(paths, error));
  EXPECT_EQ(error,
            "Automatic installation of LLVM/Clang failed (exit code 1). Install LLVM manually "
            "(`winget install LLVM.LLVM`).");
  EXPECT_EQ(ScriptsRun(), std::vector<std::string>{kLlvmScript});  // CMake is not tried
  // The script wrote this to standard error, so that stream reaches the log as well.
  EXPECT_EQ(log_.back(), "No LLVM win64 installer found in latest GitHub release.");
  EXPECT_TRUE(paths.clang_dir.empty());
  EXPECT_TRUE(paths.cmake_dir.empty());
  // What was detected before the failure stays in paths; only the tools that were not found are
  // empty.
  EXPECT_FALSE(paths.vcvars64_bat.empty());
}

TEST_F(ToolInstallerTest, ToolStillMissingAfterSuccessfulInstallersEndsWithItsReportBlock) {
  PlaceTools(true, true, true, false);
  ToolchainPaths paths;
  std::string error;
  EXPECT_FALSE(Ensure(paths, error));  // the stand-in "succeeds" but unpacks nothing
  // A successful exit code does not end the matter: the tools are looked for again, and whatever
  // is still missing is listed with its install command.
  EXPECT_EQ(error,
            "Required build tools are still missing after installation:\n\n"
            "  - Ninja Build\n"
            "    Install: winget install Ninja-build.Ninja\n");
  EXPECT_EQ(ScriptsRun(), std::vector<std::string>{kNinjaScript});
  EXPECT_EQ(progress_,
            (std::vector<std::pair<double, std::string>>{{0.09, "Downloading portable Ninja..."}}));
  EXPECT_EQ(status_, std::vector<std::string>{"Downloading portable Ninja..."});
  EXPECT_TRUE(paths.ninja_dir.empty());
}

// Only portable CMake and Ninja go into the tools folder: a folder too deep
// for them is refused just before one of them would be installed, and never
// stands in the way of tools that are installed elsewhere.
TEST_F(ToolInstallerTest, AToolsFolderTooDeepIsRefusedOnlyBeforeAPortableInstall) {
  // The last folder name alone uses up the whole limit, so the full path is over it by the length
  // of the temp path and one separator. The folder is never created, as the check needs only the
  // length.
  const fs::path deep_tools = temp_.path() / std::wstring(kMaxToolsFolderLength, L'd');
  const struct {
    const char* name;
    bool vs, cmake, ninja;
    std::vector<std::string> scripts;
    bool refused;
  } cases[] = {
      {"only Visual Studio missing", false, true, true, {kVsScript}, false},
      {"CMake missing", true, false, true, {}, true},
      {"Ninja missing after Visual Studio is installed", false, true, false, {kVsScript}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMachine();
    // The previous pass left tools_ pointing at the deep folder.
    tools_ = temp_.path() / L"tools";
    // Ninja is always left out here, because a portable copy in this tools folder would be out of
    // sight once tools_ changes below.
    const fs::path vs = PlaceTools(c.vs, true, c.cmake, false);
    // Ninja on the search path, where detection finds it whatever the tools folder.
    if (c.ninja) PutFile(path_dir_ / L"ninja.exe");
    // The vcvars file is written only when the Visual Studio script runs; any other script would
    // leave nothing behind.
    ASSERT_TRUE(
        InstallToolDouble(powershell_, ToolScenario().When(kVsScript).Write(Vcvars(vs), "")));
    tools_ = deep_tools;
    log_.clear();

    ToolchainPaths paths;
    std::string error;
    // In the third case Visual Studio is installed first and the refusal comes only when Ninja's
    // turn arrives, so its script is in the list although the run fails.
    EXPECT_EQ(Ensure(paths, error), !c.refused) << error;
    EXPECT_EQ(ScriptsRun(), c.scripts);
    if (c.refused) {
      EXPECT_EQ(error, "The tools folder is too deep for the build tools (" +
                           std::to_string(deep_tools.native().size()) + " characters, at most " +
                           std::to_string(kMaxToolsFolderLength) +
                           "); choose a shorter data or install folder: " +
                           assets::PathToUtf8(deep_tools));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(IsToolchainComplete(paths));
    }
  }
}

TEST_F(ToolInstallerTest, MissingToolsAreInstalledInOrderUnlessAnEarlierOneBroughtThem) {
  const fs::path vs = VsFolder();
  // The program sits below a versioned top folder, as in an unpacked archive, so detection has to
  // look one level down to find it.
  const fs::path portable_cmake = tools_ / L"cmake" / L"cmake-3.31.0-windows-x86_64" / L"bin";
  // One scenario serves all four scripts. Each When starts the steps for the script it names, so
  // the extra CMake and Ninja files belong to the Visual Studio script.
  const auto scenario = [&](bool vs_brings_cmake_and_ninja) {
    ToolScenario s;
    s.When(kVsScript).Write(Vcvars(vs), "");
    if (vs_brings_cmake_and_ninja) {
      s.Write(VsCmakeDir(vs) / L"cmake.exe", "").Write(VsNinjaDir(vs) / L"ninja.exe", "");
    }
    InstallsClang(s.When(kLlvmScript), kStandardLlvmBinDir);
    s.When(kCmakeScript).Write(portable_cmake / L"cmake.exe", "");
    // Neither portable script writes kUnpackFinishedMarker here. Detection ignores portable tools
    // without it, so these cases pass only if the installer adds the mark itself.
    s.When(kNinjaScript).Write(tools_ / L"ninja" / L"ninja.exe", "");
    return s;
  };
  // The second case needs detection to be repeated between installations: CMake and Ninja are
  // missing at the start, but the Visual Studio script brings them, so their own scripts must not
  // run. The progress steps of skipped tools are left out, not renumbered.
  const struct {
    const char* name;
    bool vs_brings_cmake_and_ninja;
    std::vector<std::string> scripts;
    std::vector<std::pair<double, std::string>> progress;
  } cases[] = {
      {"each tool from its own installer",
       false,
       {kVsScript, kLlvmScript, kCmakeScript, kNinjaScript},
       {{0.04, "Installing Visual Studio Build Tools (C++ workload)..."},
        {0.06, "Installing LLVM / Clang++..."},
        {0.08, "Downloading portable CMake..."},
        {0.09, "Downloading portable Ninja..."}}},
      {"Visual Studio brings CMake and Ninja",
       true,
       {kVsScript, kLlvmScript},
       {{0.04, "Installing Visual Studio Build Tools (C++ workload)..."},
        {0.06, "Installing LLVM / Clang++..."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMachine();
    // The locator names this folder from the start, but without a vcvars file Visual Studio still
    // counts as missing until its script has run.
    fs::create_directories(vs);
    PlaceLocator(ToolScenario().Out(assets::PathToUtf8(vs) + "\r\n"));
    ASSERT_TRUE(InstallToolDouble(powershell_, scenario(c.vs_brings_cmake_and_ninja)));
    // Only progress_ is compared in this loop, so log_ and status_ may keep growing.
    progress_.clear();

    ToolchainPaths paths;
    std::string error;
    EXPECT_TRUE(Ensure(paths, error)) << error;
    EXPECT_EQ(ScriptsRun(), c.scripts);
    EXPECT_EQ(progress_, c.progress);
    EXPECT_EQ(paths.vcvars64_bat, Vcvars(vs));
    EXPECT_EQ(paths.clang_dir, fs::path(kStandardLlvmBinDir));
    // The reported folder is the one that holds the program, which for portable CMake is the bin
    // folder and not the top of the unpacked archive.
    EXPECT_EQ(paths.cmake_dir, c.vs_brings_cmake_and_ninja ? VsCmakeDir(vs) : portable_cmake);
    EXPECT_EQ(paths.ninja_dir, c.vs_brings_cmake_and_ninja ? VsNinjaDir(vs) : tools_ / L"ninja");
  }
}

}  // namespace
}  // namespace brackenmoore
