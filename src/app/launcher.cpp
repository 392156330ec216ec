/*
 * Runs the installed game as a child process and stays until it ends, so that the game's exit code
 * can become this program's own. LaunchBuiltGame finds the executable, has BuildGameArguments lay
 * out the arguments, and joins them into one quoted command line.
 */
#include "app/launcher.h"

#include <windows.h>

#include <system_error>

#include "app/command_line.h"
#include "platform/locations.h"
#include "platform/std_output.h"
#include "platform/text.h"

namespace brackenmoore {

std::vector<std::wstring> BuildGameArguments(const std::filesystem::path& game_exe,
                                             const std::filesystem::path& data_dir,
                                             const std::filesystem::path& game_path,
                                             bool started_by_launcher,
                                             const std::vector<std::wstring>& forwarded) {
  // The executable comes first because a Windows program takes the first item of its command line
  // as its own name.
  std::vector<std::wstring> args = {game_exe.native(), L"--data", data_dir.native(), L"--config",
                                    JoinPath(data_dir, L"config.toml").native()};
  if (!game_path.empty()) {
    args.push_back(L"--game-path");
    args.push_back(game_path.native());
  }
  if (!game_path.empty() || started_by_launcher) args.push_back(L"--no-wizard");
  args.insert(args.end(), forwarded.begin(), forwarded.end());
  return args;
}

int LaunchBuiltGame(const std::filesystem::path& game_path, const std::filesystem::path& data_arg,
                    const std::vector<std::wstring>& forwarded) {
  const std::filesystem::path data_dir = ResolveDataDirectory(data_arg);
  const std::filesystem::path game_dir = JoinPath(data_dir, L"build");
  const std::filesystem::path game_exe = JoinPath(game_dir, L"brackenmoore.exe");
  std::error_code ec;
  // With ec the check does not throw; a path that cannot be examined counts as not built.
  if (!std::filesystem::is_regular_file(game_exe, ec)) {
    WriteStdLine(StdStream::kError,
                 "brackenmoore.exe has not been built yet: " + PathToUtf8(game_exe) +
                     ". Build it first: run Setup, or --prepare.");
    return 3;
  }

  const bool started_by_launcher = IsLauncherMarker(ReadEnvironmentVariable(L"RECOMPLAUNCHER"));
  std::wstring command_line;
  for (const std::wstring& arg :
       BuildGameArguments(game_exe, data_dir, game_path, started_by_launcher, forwarded)) {
    if (!command_line.empty()) command_line += L' ';
    // Quoting each argument separately keeps a folder such as D:\My Games in one piece.
    command_line += QuoteWindowsArgument(arg);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, hence the mutable data(). The game starts in its
  // build folder, so relative paths would resolve there.
  if (!CreateProcessW(game_exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      game_dir.c_str(), &startup, &process)) {
    WriteStdLine(StdStream::kError, "Failed to launch brackenmoore.exe (Win32 error " +
                                        std::to_string(GetLastError()) + ").");
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  if (!GetExitCodeProcess(process.hProcess, &exit_code)) exit_code = 1;
  // Both handles belong to this function, and the process handle must stay open until the exit
  // code is read.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The bits are kept, so a crash code such as 0xC0000005 comes back as -1073741819.
  return static_cast<int>(exit_code);
}

}  // namespace brackenmoore
