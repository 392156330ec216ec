#pragma once

// File-system calls with the system's own error texts, for paths of any
// length and any characters Windows can hold.

#include <filesystem>
#include <memory>
#include <string>

namespace brackenmoore {

// The full path (GetFullPathNameW): a relative path resolves against the
// working folder, "." and ".." are folded. Empty stays empty; a path the
// system cannot resolve is returned unchanged.
std::filesystem::path AbsolutePath(const std::filesystem::path& path);

// The "\\?\" form of a full path of MAX_PATH characters or more, which the
// Win32 file calls accept at any length; shorter paths are returned as they are.
std::wstring ExtendedLengthPath(const std::filesystem::path& path);

// The same for a folder about to be made: CreateDirectoryW refuses paths from
// 248 characters on (room must remain for an 8.3 file name), so the "\\?\"
// form starts there.
std::wstring ExtendedLengthFolderPath(const std::filesystem::path& path);

// Attribute checks that follow links and work at any length; anything that
// cannot be examined counts as absent.
bool IsRegularFileAt(const std::filesystem::path& path);
bool IsFolderAt(const std::filesystem::path& path);

// Creates `folder` and every missing parent. On failure `error` holds the
// system's message for the first folder that could not be created.
bool CreateFolderTree(const std::filesystem::path& folder, std::string& error);

// Whether this process may make files in `folder`: creates it and every
// missing parent, then makes an empty file there and deletes it again. No
// data is written, so a full drive passes (the free-space check answers
// that). On failure `error` holds the system's message.
bool CanMakeFilesIn(const std::filesystem::path& folder, std::string& error);

// Whether `inner` is `outer` or lies below it, comparing full paths the way
// Windows names files (case-insensitively, "/" as "\\", "." and ".." folded).
bool IsSameOrInside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// An exclusive lock on a file that stays open while the lock is held; the
// system releases it when the handle closes, also when the process dies.
struct FileLock {
  struct Closer {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Closer> handle;
};

// Opens `lock_file` (created when missing, deleted when the last handle
// closes) with no sharing. False when another process holds it or it cannot
// be opened; `error` then holds the system's message, and `held_elsewhere`
// tells whether another process holds it (a sharing violation, or the file
// still being deleted after its holder closed it) rather than anything else.
bool AcquireFileLock(const std::filesystem::path& lock_file, FileLock& lock, std::string& error,
                     bool& held_elsewhere);

}  // namespace brackenmoore
