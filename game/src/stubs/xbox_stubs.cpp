// Console system calls with no PC counterpart: the game gets the answer a
// signed-in, offline console would give, and the log says so once.

#include "stubs/stub_log.h"

namespace brackenmoore::stubs {

namespace {

constexpr std::uint64_t kErrorSuccess = 0;
constexpr std::uint64_t kSignedInLocally = 1;
// ERROR_FUNCTION_FAILED: the marketplace is not available.
constexpr std::uint64_t kErrorFunctionFailed = 1627;

void XamUserGetSigninState(CorvaneGuestContext* context) {
  LogStubCall("XamUserGetSigninState", "every user is signed in locally");
  context->r[3] = kSignedInLocally;
}

void XamShowSigninUI(CorvaneGuestContext* context) {
  LogStubCall("XamShowSigninUI", "no sign-in UI; already signed in");
  context->r[3] = kErrorSuccess;
}

void XamShowMarketplaceUI(CorvaneGuestContext* context) {
  LogStubCall("XamShowMarketplaceUI", "no marketplace; reported as failed");
  context->r[3] = kErrorFunctionFailed;
}

void XNotifyPositionUI(CorvaneGuestContext* context) {
  LogStubCall("XNotifyPositionUI", "ignored; there are no console notifications");
  context->r[3] = kErrorSuccess;
}

constexpr CorvaneImportOverride kImports[] = {
    {"XamUserGetSigninState", &XamUserGetSigninState},
    {"XamShowSigninUI", &XamShowSigninUI},
    {"XamShowMarketplaceUI", &XamShowMarketplaceUI},
    {"XNotifyPositionUI", &XNotifyPositionUI},
};

}  // namespace

std::span<const CorvaneImportOverride> XboxStubImports() { return kImports; }

}  // namespace brackenmoore::stubs
