// Generated scripts handed to a PowerShell stand-in found first on PATH, with
// the temporary folder moved into each test's own folder.

#include "toolchain/powershell_scripts.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/scoped_environment.h"
#include "app/temp_folder.h"
#include "assets/text_encoding.h"
#include "doubles/tool_double_scenario.h"
#include "toolchain/powershell_script_text.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// The error_code overload gives false where the other one would throw, so a path that cannot be
// queried counts as absent.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Every test gets a fresh fixture with its own folder, log and environment settings. The temporary
// folder's name holds an apostrophe and a space, so each script path and each path written into a
// script exercises the quoting without a special case.
class PowerShellScriptsTest : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so a search through it finds the double and not the real
  // PowerShell. A failed ASSERT here keeps the test body from running at all.
  void SetUp() override {
    path_dir_ = temp_.path() / L"bin";
    UseTemporaryFolder(temp_.path() / L"it's temp");
    env_.Set(L"PATH", path_dir_.native());
    powershell_ = path_dir_ / L"powershell.exe";
    ASSERT_TRUE(InstallToolDouble(powershell_));
  }

  // Windows looks at TMP before TEMP when asked for the temporary folder, so both are set to the
  // same place. tmp_ follows along because the tests build their expected paths from it; call
  // this, not env_.Set, to move the folder within a test.
  void UseTemporaryFolder(const fs::path& folder) {
    fs::create_directories(folder);
    tmp_ = folder;
    env_.Set(L"TMP", folder.native());
    env_.Set(L"TEMP", folder.native());
  }

  void Give(const ToolScenario& scenario) { ASSERT_TRUE(SetToolScenario(powershell_, scenario)); }

  // Compared as a whole, so an added, dropped or reordered switch fails. The script path needs its
  // double quotes because of the space in the temporary folder's name.
  std::string ExpectedCommandLine(const std::wstring& script_name) const {
    return "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" +
           assets::PathToUtf8(tmp_ / script_name) + "\"";
  }

  TempFolder temp_;
  ScopedEnvironment env_;
  fs::path path_dir_;
  fs::path tmp_;
  fs::path powershell_;
  std::vector<std::string> log_;
  // Appends to log_ for the whole test; tests that loop over cases clear log_ themselves.
  LogCallback log_to_vector_ = [this](const std::string& line) { log_.push_back(line); };
};

TEST_F(PowerShellScriptsTest, ScriptIsWrittenWithCrLfRunHiddenAndDeleted) {
  // Five lines with mixed ends: "first", an empty one, two spaces, another empty one, and "last"
  // without a line end, which must still be delivered.
  Give(ToolScenario().Out("first\r\n\r\n  \n\nlast"));
  const fs::path work = temp_.path() / L"work";
  fs::create_directories(work);
  // 99 is a value that no case expects, so a run that forgets to set the exit code is noticed.
  int exit_code = 99;
  EXPECT_TRUE(RunTempPowerShellScript(L"brackenmoore_test.ps1", "Write-Output 'a'\n\nexit 0\n",
                                      work, log_to_vector_, exit_code));
  EXPECT_EQ(exit_code, 0);
  // Empty lines never reach the log; a line of spaces is not empty.
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "  ", "last"}));
  // The script file is deleted after the run, so its content and working folder can be checked
  // only through what the double recorded.
  const std::vector<ToolCall> calls = ReadToolCalls(powershell_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command_line, ExpectedCommandLine(L"brackenmoore_test.ps1"));
  EXPECT_EQ(calls[0].working_dir, assets::PathToUtf8(work));
  EXPECT_EQ(calls[0].script, "Write-Output 'a'\r\n\r\nexit 0\r\n");
  EXPECT_FALSE(Exists(tmp_ / L"brackenmoore_test.ps1"));
}

// All cases use the same file name, and each one asserts that the file is gone, so a leftover is
// blamed on the case that caused it. The null log callback and the empty working folder are
// accepted throughout.
TEST_F(PowerShellScriptsTest, ScriptFileIsGoneWhateverTheOutcome) {
  const struct {
    const char* name;
    ToolScenario scenario;
    bool powershell_on_path;
    bool expect_ok;
    // The code is handed back signed: -196608 must not turn into 4294770688. -1 stands for a
    // PowerShell that could not be started.
    int expect_code;
  } cases[] = {
      {"success", ToolScenario().Exit(0), true, true, 0},
      {"script failed", ToolScenario().Out("boom\r\n").Exit(1), true, false, 1},
      {"negative exit code", ToolScenario().Exit(-196608), true, false, -196608},
      {"PowerShell cannot start", ToolScenario(), false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Give(c.scenario);
    // Set in every pass, so the cases do not depend on their order. tmp_ holds no powershell.exe,
    // which makes the start fail.
    env_.Set(L"PATH", c.powershell_on_path ? path_dir_.native() : tmp_.native());
    int exit_code = 99;
    EXPECT_EQ(
        RunTempPowerShellScript(L"brackenmoore_outcome.ps1", "exit 0\n", {}, nullptr, exit_code),
        c.expect_ok);
    EXPECT_EQ(exit_code, c.expect_code);
    EXPECT_FALSE(Exists(tmp_ / L"brackenmoore_outcome.ps1"));
  }
}

TEST_F(PowerShellScriptsTest, EmptyWorkingFolderMeansTheTemporaryFolder) {
  int exit_code = 99;
  EXPECT_TRUE(
      RunTempPowerShellScript(L"brackenmoore_here.ps1", "exit 0\n", {}, nullptr, exit_code));
  const std::vector<ToolCall> calls = ReadToolCalls(powershell_);
  ASSERT_EQ(calls.size(), 1u);
  // Compared as paths, so the kind of slash used does not matter.
  EXPECT_EQ(fs::path(assets::Utf8ToWide(calls[0].working_dir)), tmp_);
}

TEST_F(PowerShellScriptsTest, UnwritableScriptRunsNothing) {
  fs::create_directories(tmp_ / L"brackenmoore_x.ps1");  // a folder where the file should go
  int exit_code = 99;
  EXPECT_FALSE(
      RunTempPowerShellScript(L"brackenmoore_x.ps1", "exit 0\n", {}, log_to_vector_, exit_code));
  // The same -1 as for a PowerShell that cannot start. Nothing is logged either, so the caller has
  // to report the failure itself.
  EXPECT_EQ(exit_code, -1);
  EXPECT_TRUE(ReadToolCalls(powershell_).empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(PowerShellScriptsTest, PortableToolsAreFetchedIntoTheirToolsFolders) {
  const struct {
    const char* tool;
    // Both installers share this signature, which lets one loop drive them.
    bool (*install)(const fs::path&, const LogCallback&, const StatusCallback&, std::string&);
    const char* status;
    const char* api_url;
    const char* pattern;
  } cases[] = {
      {"cmake", InstallPortableCmake, "Downloading portable CMake...",
       "https://api.github.com/repos/Kitware/CMake/releases/latest",
       R"(^cmake-.*-windows-x86_64\.zip$)"},
      {"ninja", InstallPortableNinja, "Downloading portable Ninja...",
       "https://api.github.com/repos/ninja-build/ninja/releases/latest", R"(^ninja-win\.zip$)"},
  };
  // An apostrophe here as well, so the destination needs escaping just like the archive path.
  const fs::path tools = temp_.path() / L"app's data" / L"tools";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::wstring tool = assets::Utf8ToWide(c.tool);
    // File names derive from the tool name: "cmake" gives brackenmoore_cmake.zip and
    // brackenmoore_install_cmake.ps1.
    const fs::path zip = tmp_ / (L"brackenmoore_" + tool + L".zip");
    const fs::path dest = tools / tool;
    // Stands in for a download that the script leaves behind.
    ASSERT_TRUE(InstallToolDouble(
        powershell_, ToolScenario().Write(zip, "PK").Out("[TOOLS] Downloading x.zip...\r\n\r\n")));
    std::vector<std::string> statuses;
    log_.clear();
    std::string error;
    EXPECT_TRUE(c.install(
        tools, log_to_vector_, [&statuses](const std::string& s) { statuses.push_back(s); }, error))
        << error;
    EXPECT_EQ(statuses, std::vector<std::string>{c.status});
    EXPECT_EQ(log_, std::vector<std::string>{"[TOOLS] Downloading x.zip..."});
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_TRUE(IsUnpackFinished(dest));
    // The double writes the archive but does not carry out the script's Remove-Item, so its
    // absence shows that the installer itself cleans up after the run.
    EXPECT_FALSE(Exists(zip));
    EXPECT_FALSE(Exists(tmp_ / (L"brackenmoore_install_" + tool + L".ps1")));

    const std::vector<ToolCall> calls = ReadToolCalls(powershell_);
    // The double is installed anew in each pass, and this count relies on its record starting
    // afresh.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command_line,
              ExpectedCommandLine(L"brackenmoore_install_" + tool + L".ps1"));
    EXPECT_EQ(calls[0].working_dir, assets::PathToUtf8(dest));
    const std::string zip_text = *assets::PathToNarrow(zip);
    const std::string dest_text = *assets::PathToNarrow(dest);
    ASSERT_TRUE(calls[0].script.has_value());
    // The address and pattern come from the table above as literals, so this pins what the
    // installer passes to the builder, and not just the builder's own output.
    EXPECT_EQ(*calls[0].script, ToScriptFileBytes(BuildPortableToolScript(
                                    c.tool, c.api_url, c.pattern, zip_text, dest_text)));
    // Both paths hold an apostrophe, doubled inside their single quotes.
    EXPECT_NE(calls[0].script->find("$zipPath = '" + EscapePowerShellSingleQuoted(zip_text) +
                                    "'\r\n$destDir = '" + EscapePowerShellSingleQuoted(dest_text) +
                                    "'\r\n"),
              std::string::npos);
    // Guards the check above: without an apostrophe in the path, the escaped and the plain text
    // would be equal and prove nothing.
    EXPECT_NE(zip_text.find("it's temp"), std::string::npos);
  }
}

// What Setup's own earlier unpack left (Setup ended while tar was writing)
// is removed before the download, with a log line; a folder Setup did not
// start unpacking into is unpacked over, and kept. Only success is marked.
TEST_F(PowerShellScriptsTest, AnUnfinishedUnpackIsRemovedAndOnlySuccessIsMarked) {
  const fs::path tools = temp_.path() / L"tools";
  const fs::path dest = tools / L"cmake";
  // The leftover and the new download carry different version folders, so each can be looked for
  // separately after the run.
  const fs::path left = dest / L"cmake-3.31.0-windows-x86_64" / L"bin" / L"cmake.exe";
  const fs::path fresh = dest / L"cmake-4.0.2-windows-x86_64" / L"bin" / L"cmake.exe";
  const struct {
    const char* name;
    bool started_by_setup;  // the started marker is there
    int exit_code;
  } cases[] = {
      {"Setup's unpack, download succeeds", true, 0},
      {"Setup's unpack, download fails", true, 1},
      {"not Setup's, download succeeds", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::create_directories(left.parent_path());
    std::ofstream(left) << "MZ half";
    if (c.started_by_setup) std::ofstream(dest / kUnpackStartedMarker) << "";
    ASSERT_TRUE(
        InstallToolDouble(powershell_, ToolScenario().Write(fresh, "MZ").Exit(c.exit_code)));
    log_.clear();
    std::string error;
    EXPECT_EQ(InstallPortableCmake(tools, log_to_vector_, nullptr, error), c.exit_code == 0)
        << error;
    const std::string removed = "[TOOLS] Removing the unfinished portable cmake install left in " +
                                assets::PathToUtf8(dest) + "...";
    // The size test comes first because log_ may be empty. The removal line has to be the first
    // one, ahead of anything from the download.
    EXPECT_EQ(!log_.empty() && log_[0] == removed, c.started_by_setup);
    // In the failing case the leftover is gone too, since it is removed before the outcome of the
    // download is known.
    EXPECT_EQ(Exists(left), !c.started_by_setup);
    EXPECT_TRUE(Exists(fresh));
    // The third case counts as finished although old files lie beside the new ones: the mark
    // records a successful unpack, not a clean folder.
    EXPECT_EQ(IsUnpackFinished(dest), c.exit_code == 0);
    // A stopped or failed unpack stays Setup's own, for the next run to remove.
    EXPECT_EQ(IsUnfinishedUnpack(dest), c.exit_code != 0);
    EXPECT_EQ(ReadToolCalls(powershell_).size(), 1u);
  }
}

TEST_F(PowerShellScriptsTest, FailedDownloadReportsPowerShellsExitCode) {
  Give(ToolScenario()
           .Write(tmp_ / L"brackenmoore_ninja.zip", "partial")
           .Err("No matching Windows x64 archive found in ninja release.\r\n")
           .Exit(1));
  std::string error;
  EXPECT_FALSE(InstallPortableNinja(temp_.path() / L"tools", log_to_vector_, nullptr, error));
  // The message carries only the exit code; PowerShell's own explanation goes to the log.
  EXPECT_EQ(error, "Automatic download of portable ninja failed (exit code 1).");
  EXPECT_EQ(log_,
            std::vector<std::string>{"No matching Windows x64 archive found in ninja release."});
  EXPECT_FALSE(Exists(tmp_ / L"brackenmoore_ninja.zip"));

  env_.Set(L"PATH", tmp_.native());  // no PowerShell at all
  // The same string is passed again, so the new message must replace the old one and not be
  // appended to it.
  EXPECT_FALSE(InstallPortableCmake(temp_.path() / L"tools", nullptr, nullptr, error));
  EXPECT_EQ(error, "Automatic download of portable cmake failed (exit code -1).");
}

TEST_F(PowerShellScriptsTest, ToolsFolderThatCannotBeCreatedRunsNothing) {
  const fs::path blocker = temp_.path() / L"tools";
  std::ofstream(blocker) << "a file where the folder should be";
  std::string error;
  EXPECT_FALSE(InstallPortableCmake(blocker, nullptr, nullptr, error));
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The
  // reason after the prefix depends on the system, so the next check asks only that there is one.
  EXPECT_EQ(error.rfind("Failed to create cmake directory: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Failed to create cmake directory: ").size());
  EXPECT_TRUE(ReadToolCalls(powershell_).empty());
}

TEST_F(PowerShellScriptsTest, PathOutsideTheCodePageRunsNothing) {
  const fs::path tools = temp_.path() / L"\u4e2d\u6587" / L"tools";
  // A UTF-8 or Chinese code page can hold these characters, and then there is no refusal to test.
  if (assets::PathToNarrow(tools)) GTEST_SKIP() << "the process code page can write this path";
  std::string error;
  EXPECT_FALSE(InstallPortableNinja(tools, nullptr, nullptr, error));
  // The message names the tool's own folder, not the tools folder passed in, and is UTF-8, so it
  // can show the very characters the script could not hold.
  EXPECT_EQ(error,
            "This path cannot be written into a PowerShell script in the system code page: " +
                assets::PathToUtf8(tools / L"ninja"));
  EXPECT_TRUE(ReadToolCalls(powershell_).empty());
}

TEST_F(PowerShellScriptsTest, TypographicQuotesInPathsAreDoubledToo) {
  // Windows PowerShell reads a script without byte-order mark in the ANSI
  // code page and ends a single-quoted string at U+2018..U+201B as well.
  if (GetACP() != 1252) GTEST_SKIP() << "checks the bytes of code page 1252";
  UseTemporaryFolder(temp_.path() / L"O\u2019Brien\u2018s");
  std::string error;
  EXPECT_TRUE(InstallPortableNinja(temp_.path() / L"tools", nullptr, nullptr, error)) << error;
  const std::vector<ToolCall> calls = ReadToolCalls(powershell_);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].script.has_value());
  // In code page 1252 0x92 is U+2019 and 0x91 is U+2018. The literal is split before "Brien"
  // because a hex escape takes in every hex digit that follows, and B is one; "s" is not, so no
  // split is needed there.
  EXPECT_NE(calls[0].script->find("$zipPath = '" + *assets::PathToNarrow(temp_.path()) +
                                  "\\O\x92\x92"
                                  "Brien\x91\x91s\\brackenmoore_ninja.zip'\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace brackenmoore
