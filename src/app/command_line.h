#pragma once

// The program's command line: flags, value options and the arguments passed
// on to the game. Pure logic, no Windows headers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/command_line_quoting.h"

namespace brackenmoore {

struct CommandLineOptions {
  bool check_env = false;
  bool prepare = false;
  bool play = false;
  bool remove = false;
  // Empty when the option was not given; used exactly as typed.
  std::filesystem::path game_path;
  std::filesystem::path data_path;
  std::filesystem::path sdk_path;
  // Every argument not recognised, in command-line order.
  std::vector<std::wstring> forwarded_args;
  // "--help", "-h" or "/?", and "--version", among them: they are Setup's
  // own only when no mode passes the arguments on to the game.
  bool help = false;
  bool version = false;
};

enum class RunMode { kCheckEnv, kPrepare, kPlay, kRemove, kAutoLaunch, kHelp, kVersion, kWindow };

// Matches args[index] against option `name`, either as "name value" (the next
// argument is taken whatever it looks like, and index moves past it) or as
// "name=value" with a non-empty value.
bool MatchOptionValue(const std::vector<std::wstring>& args, std::size_t& index,
                      std::wstring_view name, std::wstring& value);

// Exact, case-sensitive parse; a later option replaces an earlier one.
CommandLineOptions ParseCommandLine(const std::vector<std::wstring>& args);

// True only for a set marker whose value is exactly "1".
bool IsLauncherMarker(const std::optional<std::wstring>& recomplauncher);

// The fixed mode order: --check-env, --prepare, --play, --remove, automatic
// launch, help, version, window. The automatic launch is considered only when no
// flag is set.
RunMode ChooseRunMode(const CommandLineOptions& options, bool auto_launch_possible);

}  // namespace brackenmoore

namespace brackenmoore {

// What --help prints: the modes, options, the data folder, exit codes and
// the progress lines, LF-separated, with `version` in the first line.
std::string UsageText(std::string_view version);

}  // namespace brackenmoore
