#include "pipelines/run_lock.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>

#include "platform/locations.h"
#include "platform/system_error_text.h"
#include "platform/text.h"

namespace brackenmoore {

namespace {

// A mutex is recursive for the thread that owns it: a second lock taken on
// that thread must still be refused.
thread_local bool t_holds_run_lock = false;

}  // namespace

void RunLock::Closer::operator()(void* mutex) const {
  t_holds_run_lock = false;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

std::wstring RunLockName(const std::filesystem::path& app_data) {
  // Kernel object names may not hold '\' past the namespace, and have a
  // length limit: the folder goes in as a hash (FNV-1a, 64 bits) of its
  // upper-cased name, as Windows compares file names.
  std::wstring folder = app_data.native();
  if (!folder.empty()) {
    CharUpperBuffW(folder.data(), static_cast<DWORD>(folder.size()));
  }
  std::uint64_t hash = 14695981039346656037ull;
  for (const wchar_t c : folder) {
    const wchar_t unit = c == L'/' ? L'\\' : c;
    hash = (hash ^ static_cast<std::uint16_t>(unit)) * 1099511628211ull;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return std::wstring(L"Local\\BrackenmooreRecompSetup.run.") + hex;
}

bool LockSetupRun(RunLock& lock, std::string& error) {
  const std::wstring name = RunLockName(AppDataDirectory());
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    error = "Failed to create the Setup run lock " + PathToUtf8(name) + ": " +
            SystemErrorMessage(GetLastError());
    return false;
  }
  // An abandoned mutex is one whose run ended without letting go (killed
  // from the Task Manager): it is ours now.
  const DWORD wait = WaitForSingleObject(mutex, 0);
  if ((wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) || t_holds_run_lock) {
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
    error =
        "Another BrackenmooreRecomp Setup run is working; wait until it has finished and try again.";
    return false;
  }
  t_holds_run_lock = true;
  lock.mutex.reset(mutex);
  return true;
}

}  // namespace brackenmoore
