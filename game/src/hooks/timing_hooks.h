#pragma once

// Frame pacing from config.toml's fps_mode.

#include <cstdint>

#include "config/user_config.h"

namespace brackenmoore::hooks {

// Minimum time between two presented frames: 33333 us at the console's 30
// frames per second, 16667 at 60, 0 (no cap) when unlimited. A value outside
// the enumeration paces like the console.
std::uint32_t FrameIntervalMicroseconds(config::FpsMode mode);

// Process-wide, like the aspect-ratio mode: set at start and by the overlay.
void SetFpsMode(config::FpsMode mode);
config::FpsMode CurrentFpsMode();

}  // namespace brackenmoore::hooks
