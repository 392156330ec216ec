/*
 * Guards a Setup job with one lock file whose path takes no argument, so runs given different data
 * folders still exclude each other.
 */
#include "pipelines/run_lock.h"

#include "platform/locations.h"
#include "platform/text.h"

namespace brackenmoore {

bool LockSetupRun(FileLock& lock, std::string& error) {
  const std::filesystem::path lock_file = JoinPath(AppDataDirectory(), kRunLockName);
  std::string folder_error;
  CreateFolderTree(lock_file.parent_path(), folder_error);  // a failure shows when it is opened
  bool held_elsewhere = false;
  std::string lock_error;
  if (AcquireFileLock(lock_file, lock, lock_error, held_elsewhere)) return true;
  // `lock_error` is dropped when another run holds the lock; any other failure reports it with the
  // file's path.
  error = held_elsewhere ? "Another BrackenmooreRecomp Setup run is working; wait until it has "
                           "finished and try again."
                         : "Failed to lock " + PathToUtf8(lock_file) + ": " + lock_error;
  return false;
}

}  // namespace brackenmoore
