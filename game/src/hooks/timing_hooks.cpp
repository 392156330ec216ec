/*
 * Turns a frame rate mode into a frame interval and keeps the current mode in an atomic, readable
 * and writable from different threads.
 */
#include "hooks/timing_hooks.h"

#include <atomic>

namespace brackenmoore::hooks {

namespace {

using config::FpsMode;

std::atomic<FpsMode> g_fps_mode{FpsMode::kOriginal30};

// Rounded to the nearest microsecond.
constexpr std::uint32_t IntervalFor(std::uint32_t frames_per_second) {
  // Adding half the divisor rounds: 1,000,030 / 60 gives 16667, not 16666. The rate must not be
  // zero.
  return (1'000'000 + frames_per_second / 2) / frames_per_second;
}

}  // namespace

std::uint32_t FrameIntervalMicroseconds(FpsMode mode) {
  switch (mode) {
    case FpsMode::kOriginal30:
      return IntervalFor(30);
    case FpsMode::k60Fps:
      return IntervalFor(60);
    case FpsMode::kUnlimited:
      return 0;
  }
  return IntervalFor(30);
}

void SetFpsMode(FpsMode mode) { g_fps_mode.store(mode); }

FpsMode CurrentFpsMode() { return g_fps_mode.load(); }

}  // namespace brackenmoore::hooks
