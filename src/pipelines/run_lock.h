#pragma once

// One Setup job at a time for the user: the window's worker and --prepare
// share the fixed names of their temporary scripts, archives and downloads,
// the tools folder and the SDK cache, so a second job would run, or delete,
// what the first one wrote.

#include <string>

#include "platform/file_system.h"

namespace brackenmoore {

inline constexpr wchar_t kRunLockName[] = L"setup.lock";

// Takes the lock <app data>\setup.lock, held until `lock` is released or the
// process ends. On failure `error` holds the whole message for the user:
// "Another BrackenmooreRecomp Setup run is working; ..." when another run
// holds it.
bool LockSetupRun(FileLock& lock, std::string& error);

}  // namespace brackenmoore
