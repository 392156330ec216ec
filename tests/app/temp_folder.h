#pragma once

#include "fixtures/temp_folder.h"

namespace brackenmoore {
using fixtures::TempFolder;
}  // namespace brackenmoore
