#pragma once

// Copies the built game and its DLLs from the build's output folder into the
// folder the game runs from.

#include <filesystem>
#include <string>
#include <vector>

namespace brackenmoore {

// Installs brackenmoore.exe and every *.dll / *.DLL directly inside
// `build_output` into `install`, replacing files of the same name. Each new
// file is first copied beside its target as <name>.partial; only when all
// are copied do they replace their targets, the DLLs first and the game
// last. A failed copy (a full disk, a held file) leaves the installed game
// and its DLLs as they were, and no .partial file; a DLL that cannot be
// replaced even then stops the install before the game is. A running game (its
// executable held) stops the install before anything changed, with
// "brackenmoore.exe is in use; close the game and run Setup again.".
// Installed files never keep the read-only attribute. `installed`, when
// given, receives the names of the files put in place, the game last.
bool InstallBuildOutputs(const std::filesystem::path& build_output,
                         const std::filesystem::path& install, std::string& error,
                         std::vector<std::filesystem::path>* installed = nullptr);

// Whether the game at `game` cannot be replaced or deleted because a program
// (the running game) holds it; a holder that lets go (a scanner) is waited for.
bool IsGameInUse(const std::filesystem::path& game);

// Deletes brackenmoore.exe and the DLLs an earlier build left in
// `build_output`, so that only a fresh build can be installed. True when none
// is left; otherwise `error` names the file that could not be deleted.
bool RemovePreviousBuildOutputs(const std::filesystem::path& build_output, std::string& error);

}  // namespace brackenmoore
