// Every generated PowerShell script goes through a PowerShell grammar
// (tree-sitter's, run by Node.js), the whole text at once, including branches
// that the runs with real PowerShell (powershell_script_run_test.cpp) do not
// reach.
// Values are chosen to break the scripts if they were placed unescaped.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "toolchain/powershell_script_text.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// The checker exits with 0 when everything parses, 1 on a syntax error and 2 when the grammar is
// not installed. -1 remains if it could not be started or did not exit normally.
struct SyntaxCheck {
  int exit_code = -1;
  std::string output;
};

// The single quotes keep spaces and $ in the paths from the shell. The paths must hold no
// apostrophe, which would end the quoting; the awkward values belong in the script text, not in
// the file names.
SyntaxCheck CheckSyntax(const std::vector<fs::path>& files) {
  std::string command = std::string("'") + BM_NODE_PROGRAM + "' '" + BM_POWERSHELL_CHECKER + "'";
  for (const fs::path& file : files) command += " '" + file.string() + "'";
  // popen passes on standard output only, so Node's own error messages are merged into it and end
  // up in the failure text.
  command += " 2>&1";
  SyntaxCheck check;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return check;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
    check.output.append(buffer, got);
  // The pipe is read to its end before this call, so the checker is not cut off while writing.
  // pclose gives a wait status, not an exit code, hence the macros below.
  const int status = pclose(pipe);
  check.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return check;
}

fs::path WriteScript(const fs::path& folder, const std::string& name, const std::string& script) {
  const fs::path file = folder / name;
  // Binary mode keeps the CR LF pairs as they are. The temporary stream closes at the end of the
  // statement, so the file is complete before the checker opens it.
  std::ofstream(file, std::ios::binary) << ToScriptFileBytes(script);
  return file;
}

// The grammar does not know PowerShell's numeric multipliers ("1MB" is
// 1048576); the number is spelt out for it, the rest of the script is parsed
// as written.
std::string WithoutNumericMultipliers(std::string script) {
  // Ends because the replacement does not contain the searched text. The leading space leaves a
  // number such as 11MB alone.
  for (size_t at; (at = script.find(" 1MB")) != std::string::npos;) {
    script.replace(at, 4, " 1048576");
  }
  return script;
}

// Holds what PowerShell would act on outside single quotes: a variable, a backtick escape, a
// bracket pattern and an apostrophe. The '' looks already escaped and must still be doubled.
constexpr char kTrickyTemp[] = R"(C:\Users\O'Neil $env:x `n [a] ''\AppData\Local\Temp)";

TEST(PowerShellSyntaxTest, GeneratedScriptsParse) {
  fixtures::TempFolder folder;
  const std::string temp = kTrickyTemp;
  const std::vector<fs::path> files = {
      WriteScript(folder.path(), "cmake.ps1",
                  BuildPortableToolScript(
                      "cmake", "https://api.github.com/repos/Kitware/CMake/releases/latest",
                      R"(^cmake-.*-windows-x86_64\.zip$)", temp + R"(\brackenmoore_cmake.zip)",
                      R"(C:\Users\O'Neil\AppData\Local\BrackenmooreRecomp\tools\cmake)")),
      WriteScript(folder.path(), "ninja.ps1",
                  BuildPortableToolScript(
                      "ninja", "https://api.github.com/repos/ninja-build/ninja/releases/latest",
                      R"(^ninja-win\.zip$)", temp + R"(\brackenmoore_ninja.zip)",
                      R"(D:\it's ''quoted''\tools\ninja)")),
      WriteScript(
          folder.path(), "vsbt.ps1",
          BuildVsBuildToolsScript(kVsBuildToolsBootstrapperUrl, temp + R"(\vs_buildtools.exe)")),
      WriteScript(folder.path(), "llvm.ps1",
                  BuildLlvmInstallerScript(kGitHubApiBase, temp + R"(\LLVM-win64.exe)")),
      WriteScript(folder.path(), "corvane.ps1",
                  WithoutNumericMultipliers(
                      BuildCorvaneSdkScript(kGitHubApiBase, temp + R"(\corvane-sdk-win-amd64.zip)",
                                            R"(D:\Ann's ''games''\corvane-sdk)"))),
  };
  const SyntaxCheck check = CheckSyntax(files);
  // Checked first, so that a missing grammar is reported with its remedy and not as a script that
  // fails to parse.
  ASSERT_NE(check.exit_code, 2) << "The grammar is not installed: run\n  npm ci --prefix "
                                << BM_POWERSHELL_GRAMMAR_DIR << "\n"
                                << check.output;
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_EQ(check.output, "");
}

// Tests the checker itself: if it accepted everything, the test above would pass without meaning
// anything.
TEST(PowerShellSyntaxTest, UnescapedApostropheIsCaught) {
  fixtures::TempFolder folder;
  std::string script = BuildVsBuildToolsScript(kVsBuildToolsBootstrapperUrl,
                                               R"(C:\Users\O'Neil\Temp\vs_buildtools.exe)");
  // The builder must have doubled the apostrophe; if it had not, find would return npos and
  // replace would throw.
  const size_t quote = script.find("O''Neil");
  script.replace(quote, 7, "O'Neil");
  const std::string line = std::to_string(
      std::count(script.begin(), script.begin() + static_cast<long>(quote), '\n') + 1);
  const SyntaxCheck check = CheckSyntax({WriteScript(folder.path(), "broken.ps1", script)});
  ASSERT_NE(check.exit_code, 2) << check.output;
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find("broken.ps1:" + line + ":"), std::string::npos) << check.output;
}

}  // namespace
}  // namespace brackenmoore
