#pragma once

// Copies the built game and its DLLs from the build's output folder into the
// folder the game runs from.

#include <filesystem>
#include <string>

namespace brackenmoore {

// Installs brackenmoore.exe and every *.dll / *.DLL directly inside
// `build_output` into `install`, replacing files of the same name. Stops at
// the first failed copy; files copied before it stay.
bool InstallBuildOutputs(const std::filesystem::path& build_output,
                         const std::filesystem::path& install, std::string& error);

}  // namespace brackenmoore
