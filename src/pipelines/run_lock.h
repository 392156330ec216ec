#pragma once

// One Setup job at a time for the user: the window's worker and --prepare
// share the fixed names of their temporary scripts, archives and downloads,
// the tools folder and the SDK cache, so a second job would run, or delete,
// what the first one wrote.

#include <filesystem>
#include <memory>
#include <string>

namespace brackenmoore {

// A named mutex owned by the thread that took it; released (and closed) by
// that same thread when the lock goes away, or by the system when the thread
// or process ends.
struct RunLock {
  struct Closer {
    void operator()(void* mutex) const;
  };
  std::unique_ptr<void, Closer> mutex;
};

// The mutex's name in the session's "Local\" namespace, one per application
// folder (<app data>, compared case-insensitively): the runs of one user in
// one session meet there whether or not that folder exists or can be
// written.
std::wstring RunLockName(const std::filesystem::path& app_data);

// Takes the run lock for AppDataDirectory(), held until `lock` is released
// or the thread ends. On failure `error` holds the whole message for the
// user: "Another BrackenmooreRecomp Setup run is working; ..." when another
// run holds it.
bool LockSetupRun(RunLock& lock, std::string& error);

}  // namespace brackenmoore
