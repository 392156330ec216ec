// The real program in its environment-check mode, run as a launcher host runs
// it, against tools placed where a real installation puts them.

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "app/program_runner.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/toolchain_world.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

struct CheckRun {
  bool finished = false;
  DWORD exit_code = 0;
  std::string std_out;
  std::string std_err;
};

HANDLE InheritableFile(const fs::path& file, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inheritable, disposition, 0, nullptr);
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Standard output and error go to files rather than pipes. Under Wine the
// first GUI-subsystem process of a session starts the desktop process, which
// inherits its standard error and keeps it open as long as the session has
// processes: a pipe would never report its end, and a file inside a test
// folder could not be deleted with it. So the files live beside the test
// folders and go once the desktop process lets go of them.
CheckRun RunCheckEnv(const fs::path& output_dir) {
  const std::wstring stem = L"bm-check-env-" + std::to_wstring(GetCurrentProcessId());
  const fs::path out_file = output_dir / (stem + L"-stdout.txt");
  const fs::path err_file = output_dir / (stem + L"-stderr.txt");
  HANDLE in = InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = InheritableFile(out_file, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = InheritableFile(err_file, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  const fs::path exe = BinaryDirectory() / L"BrackenmooreRecompSetup.exe";
  std::wstring command_line = L"\"" + exe.native() + L"\" --check-env";
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  CheckRun run;
  if (!created) return run;
  run.finished = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  if (!run.finished) TerminateProcess(process.hProcess, 255);
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run.std_out = ReadAll(out_file);
  run.std_err = ReadAll(err_file);
  DeleteFileW(out_file.c_str());
  DeleteFileW(err_file.c_str());
  return run;
}

using CheckEnvProcessTest = ToolchainWorld;

TEST_F(CheckEnvProcessTest, ExitCodeSaysWhetherAllFourToolsAreThereAndNothingIsPrinted) {
  const fs::path local_app_data = temp_.path() / L"local";
  const fs::path tools = local_app_data / L"BrackenmooreRecomp" / L"tools";
  env_.Set(L"LOCALAPPDATA", local_app_data.native());

  const struct {
    const char* name;
    bool place_tools;
    bool place_ninja;
    DWORD exit_code;
  } cases[] = {
      {"empty prefix", false, false, 1},
      {"all four tools", true, true, 0},
      {"Ninja missing", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMachine();
    std::error_code ec;
    fs::remove_all(tools, ec);
    if (c.place_tools) {
      PlaceVisualStudio(/*with_vcvars=*/true);
      PlaceClang(kStandardLlvmBinDir);
      ASSERT_TRUE(InstallToolDouble(fs::path(kStandardCmakeBinDir) / L"cmake.exe"));
    }
    if (c.place_ninja) {
      ASSERT_TRUE(InstallToolDouble(tools / L"ninja" / L"ninja.exe"));
      PutFile(tools / L"ninja" / kUnpackFinishedMarker);  // as a finished download leaves it
    }
    const CheckRun run = RunCheckEnv(temp_.path().parent_path());
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.std_out, "");
    EXPECT_EQ(run.std_err, "");
  }
}

}  // namespace
}  // namespace brackenmoore
