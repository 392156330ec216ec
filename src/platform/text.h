#pragma once

// Text conventions of the program: paths and window text are UTF-16, log
// lines and messages UTF-8, scripts and file contents the process code page.
// One implementation serves the program and the game-data modules.

#include "assets/text_encoding.h"

namespace brackenmoore {

using assets::NarrowToPath;
using assets::PathToNarrow;
using assets::PathToOemText;
using assets::PathToUtf8;
using assets::Utf8ToPath;
using assets::Utf8ToWide;

}  // namespace brackenmoore
