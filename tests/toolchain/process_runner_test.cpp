// Child processes for real: copies of the tool double print, wait, read
// their input and exit as each case tells them.

#include "toolchain/process_runner.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "app/temp_folder.h"
#include "assets/text_encoding.h"
#include "doubles/tool_double_scenario.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// The space in the child's file name makes every run depend on correct quoting of the program
// path.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = temp_.path() / L"child tool.exe";
    ASSERT_TRUE(InstallToolDouble(child_));
  }

  void Give(const ToolScenario& scenario) { ASSERT_TRUE(SetToolScenario(child_, scenario)); }

  // Without the quotes Windows would try to split the command at the space in "child tool.exe".
  // Arguments are added as given, so a caller quotes its own.
  std::wstring Command(const std::wstring& args = L"") const {
    return L"\"" + child_.native() + L"\"" + (args.empty() ? L"" : L" " + args);
  }

  // Runs without arguments, in the test's temporary folder unless another is named. Lines are
  // appended, so a reused vector keeps the earlier ones.
  int Run(std::vector<std::string>* lines, const std::wstring& working_dir = L"") {
    return RunProcessWithLog(Command(), working_dir.empty() ? temp_.path().native() : working_dir,
                             [lines](const std::string& line) { lines->push_back(line); });
  }

  TempFolder temp_;
  fs::path child_;
};

// LF ends a line, CRs directly before it are dropped, and of what remains only the text after the
// last CR counts: "10%\r50%\r100%\r\n" loses its final CR and then everything up to "100%". Output
// left after the last LF is a line too, even when it is just a CR and so comes out empty. Empty
// lines are delivered here; RunTempPowerShellScript is what leaves them out.
TEST_F(ProcessRunnerTest, LinesArriveExactlyAsTheChildEndedThem) {
  const struct {
    const char* name;
    std::string output;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF, LF, empty line, unterminated last line", "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"all CRs before LF dropped", "x\r\r\n", {"x"}},
      {"a meter redrawn with CR leaves its last state", "10%\r50%\r100%\r\n", {"100%"}},
      {"final lone CR", "a\n\r", {"a", ""}},
      {"UTF-8 bytes untouched", "\xe2\x80\x94 \xff\n", {"\xe2\x80\x94 \xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Give(ToolScenario().Out(c.output));
    std::vector<std::string> lines;
    EXPECT_EQ(Run(&lines), 0);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(ProcessRunnerTest, LongLinesAndLinesSplitAcrossWritesArriveWhole) {
  // The pause makes "par" and "tial" likely to arrive in separate reads, so an unfinished line has
  // to be held until its LF comes.
  Give(ToolScenario().OutRepeated(5000, "y").Out("\r\npar").Wait(300).Out("tial\n"));
  std::vector<std::string> lines;
  EXPECT_EQ(Run(&lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(5000, 'y'), "partial"}));
}

TEST_F(ProcessRunnerTest, StandardErrorJoinsStandardOutput) {
  Give(ToolScenario().Out("out\n").Err("err\n").Out("out again"));
  std::vector<std::string> lines;
  EXPECT_EQ(Run(&lines), 0);
  // The order shows that both streams keep the sequence in which the child wrote them.
  EXPECT_EQ(lines, (std::vector<std::string>{"out", "err", "out again"}));
}

// Windows exit codes are unsigned 32-bit values, returned here as int: the access violation code
// 0xC0000005 becomes -1073741819. None of the children prints anything, so the log must stay empty
// whatever the code.
TEST_F(ProcessRunnerTest, ExitCodeComesBackSigned) {
  const struct {
    const char* name;
    ToolScenario scenario;
    int code;
  } cases[] = {
      {"silent success", ToolScenario(), 0},
      {"silent failure", ToolScenario().Exit(7), 7},
      {"restart required", ToolScenario().Exit(3010), 3010},
      {"code with the top bit set", ToolScenario().Exit(-1978335212), -1978335212},
      {"crash", ToolScenario().Crash(), static_cast<int>(0xC0000005u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Give(c.scenario);
    std::vector<std::string> lines;
    EXPECT_EQ(Run(&lines), c.code);
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(ProcessRunnerTest, ChildRunsWithTheGivenCommandLineAndFolder) {
  const fs::path folder = temp_.path() / L"work \u00e9";
  fs::create_directories(folder);
  std::vector<std::string> lines;
  EXPECT_EQ(RunProcessWithLog(Command(L"-a \"b c\""), folder.native(),
                              [&lines](const std::string& line) { lines.push_back(line); }),
            0);
  const std::vector<ToolCall> calls = ReadToolCalls(child_);
  ASSERT_EQ(calls.size(), 1u);
  // The whole command line reaches the child unchanged, including the quoted program path and the
  // inner quotes around "b c".
  EXPECT_EQ(calls[0].command_line, assets::PathToUtf8(Command(L"-a \"b c\"")));
  EXPECT_EQ(calls[0].working_dir, assets::PathToUtf8(folder));
}

TEST_F(ProcessRunnerTest, ChildThatReadsInputGetsNoneInsteadOfWaiting) {
  Give(ToolScenario().ReadStdin().Out("done\n"));
  std::vector<std::string> lines;
  // Reaching this line is part of the check: a child left waiting for input would keep the call
  // from returning.
  EXPECT_EQ(Run(&lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"done"});
  const std::vector<ToolCall> calls = ReadToolCalls(child_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_bytes, std::string());
}

TEST_F(ProcessRunnerTest, ProgramThatCannotStartGivesMinusOneAndNoLines) {
  // One command names a full path with no file there, the other a bare name that has to be
  // searched for; both must fail in the same way.
  const std::wstring commands[] = {
      L"\"" + (temp_.path() / L"missing.exe").native() + L"\" -x",
      L"bm_no_such_tool_anywhere.exe --version",
  };
  for (const std::wstring& command : commands) {
    SCOPED_TRACE(assets::PathToUtf8(command));
    int calls = 0;
    EXPECT_EQ(RunProcessWithLog(command, temp_.path().native(),
                                [&calls](const std::string&) { ++calls; }),
              -1);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(CaptureProcessOutput(command), "");
  }
}

// Unlike the log variant, this hands back raw bytes: CR LF stays, nothing is split into lines, and
// standard error is included. The exit code 3 is not reported, so callers must judge the text
// itself.
TEST_F(ProcessRunnerTest, CaptureReturnsEveryByteWhateverTheExitCode) {
  Give(ToolScenario().Out("x86_64-pc-windows-msvc\r\n").Err("warning\n").Exit(3));
  EXPECT_EQ(CaptureProcessOutput(Command(L"-dumpmachine")), "x86_64-pc-windows-msvc\r\nwarning\n");
  Give(ToolScenario().OutRepeated(3000, "z"));
  EXPECT_EQ(CaptureProcessOutput(Command()), std::string(3000, 'z'));
  Give(ToolScenario());
  EXPECT_EQ(CaptureProcessOutput(Command()), "");
}

TEST_F(ProcessRunnerTest, CaptureRunsInTheCallersFolder) {
  // The result is dropped on purpose; only the recorded folder matters. The function takes no
  // folder, so the child inherits the current one.
  CaptureProcessOutput(Command());
  const std::vector<ToolCall> calls = ReadToolCalls(child_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].working_dir, assets::PathToUtf8(fs::current_path()));
}

}  // namespace
}  // namespace brackenmoore
