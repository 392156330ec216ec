#pragma once

// The picture the game composes for a back buffer: its aspect ratio and the
// centred area it is drawn into, following config.toml's aspect_ratio. The
// console game knows only 16:9; wider modes letterbox on a narrower screen
// and use the full width on a matching one.

#include <cstdint>

#include "config/user_config.h"

namespace brackenmoore::hooks {

struct Viewport {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Width / height of the picture. kAuto follows the back buffer; a back buffer
// without area, or a value outside the enumeration, gives 16:9.
double TargetAspectRatio(config::AspectRatioMode mode, std::uint32_t width, std::uint32_t height);

// The largest rectangle of the target ratio centred in the back buffer,
// rounded to whole pixels; empty for a back buffer without area.
Viewport FitViewport(config::AspectRatioMode mode, std::uint32_t width, std::uint32_t height);

// The mode the hooks use. The game's code calls them without any context of
// its own, so the setting is process-wide; the settings overlay changes it
// while the game runs.
void SetAspectRatioMode(config::AspectRatioMode mode);
config::AspectRatioMode CurrentAspectRatioMode();

}  // namespace brackenmoore::hooks
