// The host functions that config/brackenmoore_analysis.toml names: the
// generated code calls them in place of the guest functions at those
// addresses, with the guest's registers (arguments from r3, results in r3
// upwards and f1).

#include <corvane/runtime.h>

#include "hooks/aspect_hooks.h"
#include "hooks/timing_hooks.h"

namespace {

std::uint32_t Low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// Registers hold 64 bits; a negative 32-bit result is stored sign-extended,
// as the guest's own code would.
std::uint64_t FromSigned(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

}  // namespace

extern "C" void BrackenmooreAspectRatioHook(CorvaneGuestContext* context) {
  using namespace brackenmoore::hooks;
  context->f[1] =
      TargetAspectRatio(CurrentAspectRatioMode(), Low32(context->r[3]), Low32(context->r[4]));
}

extern "C" void BrackenmooreViewportHook(CorvaneGuestContext* context) {
  using namespace brackenmoore::hooks;
  const Viewport viewport =
      FitViewport(CurrentAspectRatioMode(), Low32(context->r[3]), Low32(context->r[4]));
  context->r[3] = FromSigned(viewport.x);
  context->r[4] = FromSigned(viewport.y);
  context->r[5] = FromSigned(viewport.width);
  context->r[6] = FromSigned(viewport.height);
}

extern "C" void BrackenmooreFrameIntervalHook(CorvaneGuestContext* context) {
  using namespace brackenmoore::hooks;
  context->r[3] = FrameIntervalMicroseconds(CurrentFpsMode());
}
