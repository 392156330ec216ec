#pragma once

// --remove: takes back what Setup made in a data or install folder, exactly
// as the folder's record names it, and nothing else: never the user's game
// files, an SDK folder the user gave, or a file Setup did not make.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brackenmoore {

struct RemovalOutcome {
  bool nothing_recorded = false;  // no record: nothing was touched
  std::vector<std::string> kept;  // "Kept <path>: <why>." lines
  std::uint64_t freed_bytes = 0;
  bool vs_build_tools = false;  // system programs Setup installed, which stay
  bool llvm = false;
  std::string error;  // empty when everything recorded is gone
};

// Removes what the record in `folder` names, telling `on_removed` one
// "Removed <path>" line per item. A running game stops it before anything is
// removed ("brackenmoore.exe is in use; close the game and run <rerun>
// again."). What could not be removed stays in the record for the next try.
RemovalOutcome RemoveWhatSetupMade(const std::filesystem::path& folder, const std::string& rerun,
                                   const std::function<void(const std::string&)>& on_removed);

// "Visual Studio Build Tools and LLVM stay installed; ..." for what the
// outcome says Setup installed; empty when it installed neither.
std::string SystemToolsLine(const RemovalOutcome& outcome);

// The mode: the data folder as --prepare resolves it, the run lock, then the
// removal. With a standard output (a launcher host, a console that
// redirects) it prints one line per removed item and kept item, and a last
// line "Freed <size>."; the reason of a failure goes to standard error.
// Without one (started by Apps & Features or from Explorer) it asks first in
// a box that says what goes and that the user's game files stay, and ends
// with a box; a program copy inside the folder hands over to a temporary
// copy of itself first, so that it can be removed too. 0 when everything
// recorded is gone (also when there was nothing), else 1.
int RunRemoveMode(const std::filesystem::path& data_path);

}  // namespace brackenmoore
