/*
 * Turns the argument list into a set of options, and those into one run mode. ParseCommandLine
 * walks the list once, asks MatchOptionValue about options that carry a value, and keeps what it
 * does not recognise for the game; ChooseRunMode then ranks the flags it found. Nothing here reads
 * the environment or the disk: callers pass in the marker's value and whether an automatic launch
 * is possible.
 */
#include "app/command_line.h"

namespace brackenmoore {

bool MatchOptionValue(const std::vector<std::wstring>& args, std::size_t& index,
                      std::wstring_view name, std::wstring& value) {
  const std::wstring& arg = args[index];
  // As the last argument a bare name has no value to take, so it matches neither form and index
  // stays put.
  if (arg == name && index + 1 < args.size()) {
    ++index;
    value = args[index];
    return true;
  }
  // For --data the name has 6 characters: "--data=" has 7 and fails 7 > 7, while "--data=D" has 8
  // and gives "D". The length test also keeps arg[name.size()] in range.
  if (arg.size() > name.size() + 1 && std::wstring_view(arg).substr(0, name.size()) == name &&
      arg[name.size()] == L'=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

CommandLineOptions ParseCommandLine(const std::vector<std::wstring>& args) {
  CommandLineOptions options;
  // MatchOptionValue moves i onto the value and ++i then steps past it: for "--data", "X",
  // "--play", i goes from 0 to 1 to 2.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    std::wstring value;
    if (arg == L"--check-env") {
      options.check_env = true;
    } else if (arg == L"--prepare") {
      options.prepare = true;
    } else if (arg == L"--play") {
      options.play = true;
    } else if (arg == L"--remove") {
      options.remove = true;
    } else if (MatchOptionValue(args, i, L"--game", value) ||
               MatchOptionValue(args, i, L"--game-path", value)) {
      options.game_path = value;
    } else if (MatchOptionValue(args, i, L"--data", value)) {
      options.data_path = value;
    } else if (MatchOptionValue(args, i, L"--sdk", value)) {
      options.sdk_path = value;
    } else {
      // A value option without its value, such as a trailing --sdk, also ends up here and is
      // forwarded.
      if (arg == L"--help" || arg == L"-h" || arg == L"/?") options.help = true;
      if (arg == L"--version") options.version = true;
      options.forwarded_args.push_back(arg);
    }
  }
  return options;
}

bool IsLauncherMarker(const std::optional<std::wstring>& recomplauncher) {
  return recomplauncher && *recomplauncher == L"1";
}

RunMode ChooseRunMode(const CommandLineOptions& options, bool auto_launch_possible) {
  if (options.check_env) return RunMode::kCheckEnv;
  if (options.prepare) return RunMode::kPrepare;
  if (options.play) return RunMode::kPlay;
  if (options.remove) return RunMode::kRemove;
  // Ranks above help and version, so when an automatic launch is possible a lone --help reaches
  // the game as a forwarded argument.
  if (auto_launch_possible) return RunMode::kAutoLaunch;
  if (options.help) return RunMode::kHelp;
  if (options.version) return RunMode::kVersion;
  return RunMode::kWindow;
}

std::string UsageText(std::string_view version) {
  // The exit codes 3 and 1 described for --play are the ones LaunchBuiltGame returns, so change
  // both together.
  return "BrackenmooreRecomp Setup " + std::string(version) +
         ": builds Brackenmoore for Windows from your own copy of the game.\n"
         "\n"
         "Usage: BrackenmooreRecompSetup.exe [mode] [options]\n"
         "  (no mode)     open the setup window\n"
         "  --check-env   exit 0 when the four build tools are found, 1 otherwise\n"
         "  --prepare [--game <iso or folder>] [--data <folder>] [--sdk <folder>]\n"
         "                the whole job without a window; exit 0, or 1 on failure\n"
         "  --play [--game <path>] [--data <folder>] [args...]\n"
         "                start the built game with the other arguments; exit code: the\n"
         "                game's own, 3 when not built (run --prepare first), 1 when it\n"
         "                cannot start\n"
         "  --remove [--data <folder>]\n"
         "                remove what Setup made in the data folder (never your game\n"
         "                files); exit 0 when all of it is gone, 1 otherwise\n"
         "  --help, -h, /?   this text;  --version   the version\n"
         "\n"
         "Options take their value as the next argument or after '=' (--data=D:\\games).\n"
         "The data folder is --data, else RECOMPLAUNCHER_DATA, else recompdata beside the\n"
         "program; it holds the game (build\\), tools and the SDK (cache\\), config.toml and\n"
         "setup.log.\n"
         "--prepare prints one line per event on standard output: \"progress <fraction>\n"
         "<caption>\", log lines, and \"wrong-input game <errors>\" when the game files are\n"
         "rejected; the error of a failed step goes to standard error.\n";
}

}  // namespace brackenmoore
