/*
 * Computes the picture's aspect ratio and its centred rectangle from a mode and a back buffer
 * size. FitViewport gets its ratio from TargetAspectRatio, so both agree; neither reads the stored
 * mode, which callers fetch through CurrentAspectRatioMode and pass in.
 */
#include "hooks/aspect_hooks.h"

#include <atomic>
#include <cmath>

namespace brackenmoore::hooks {

namespace {

using config::AspectRatioMode;

constexpr double kConsoleAspect = 16.0 / 9.0;

// Atomic because the overlay may change it while hooks read it; holds 16:9 until first set.
std::atomic<AspectRatioMode> g_aspect_mode{AspectRatioMode::k16x9};

std::int32_t RoundToPixels(double value) { return static_cast<std::int32_t>(std::lround(value)); }

}  // namespace

double TargetAspectRatio(AspectRatioMode mode, std::uint32_t width, std::uint32_t height) {
  switch (mode) {
    case AspectRatioMode::kAuto:
      if (width == 0 || height == 0) return kConsoleAspect;
      return static_cast<double>(width) / static_cast<double>(height);
    case AspectRatioMode::k16x9:
      return kConsoleAspect;
    case AspectRatioMode::k16x10:
      return 16.0 / 10.0;
    case AspectRatioMode::k21x9:
      return 21.0 / 9.0;
    case AspectRatioMode::k32x9:
      return 32.0 / 9.0;
  }
  return kConsoleAspect;
}

Viewport FitViewport(AspectRatioMode mode, std::uint32_t width, std::uint32_t height) {
  // Keeps the zero height out of the division below.
  if (width == 0 || height == 0) return {};
  const double target = TargetAspectRatio(mode, width, height);
  const double buffer = static_cast<double>(width) / static_cast<double>(height);
  Viewport viewport;
  if (buffer > target) {
    // Wider than the picture: bars left and right.
    viewport.height = static_cast<std::int32_t>(height);
    // For 2560x1080 at 16:9, the width becomes 1920 and x is 320.
    viewport.width = RoundToPixels(height * target);
    viewport.x = (static_cast<std::int32_t>(width) - viewport.width) / 2;
  } else {
    // Narrower (or equal): bars above and below.
    viewport.width = static_cast<std::int32_t>(width);
    viewport.height = RoundToPixels(width / target);
    // Halving truncates, so an odd spare row ends up below the picture. With kAuto the ratios are
    // equal, leaving no bars.
    viewport.y = (static_cast<std::int32_t>(height) - viewport.height) / 2;
  }
  return viewport;
}

void SetAspectRatioMode(AspectRatioMode mode) { g_aspect_mode.store(mode); }

AspectRatioMode CurrentAspectRatioMode() { return g_aspect_mode.load(); }

}  // namespace brackenmoore::hooks
