#pragma once

// Copies the built game and its DLLs from the build's output folder into the
// folder the game runs from.

#include <filesystem>
#include <string>

namespace brackenmoore {

// Installs brackenmoore.exe and every *.dll / *.DLL directly inside
// `build_output` into `install`, replacing files of the same name. The
// installed game is deleted first and the new one comes last, each file
// copied under a temporary name beside its target and then renamed over it:
// a run that stops midway, even a killed one, leaves no game (the folder
// reads as not built), never the old game beside new DLLs nor a partly
// written one. A game that cannot be deleted (it is running) stops the
// install before anything changed. Stops at the first failed copy; files
// installed before it stay.
bool InstallBuildOutputs(const std::filesystem::path& build_output,
                         const std::filesystem::path& install, std::string& error);

// Deletes brackenmoore.exe and the DLLs an earlier build left in
// `build_output`, so that only a fresh build can be installed. True when none
// is left; otherwise `error` names the file that could not be deleted.
bool RemovePreviousBuildOutputs(const std::filesystem::path& build_output, std::string& error);

}  // namespace brackenmoore
