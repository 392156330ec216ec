#pragma once

// File-system calls with the system's own error texts, for paths of any
// length and any characters Windows can hold.

#include <cstdint>
#include <filesystem>
#include <functional>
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
// The part of each path that exists is compared as the system resolves it,
// so a short (8.3) spelling, a subst drive, a junction or a link names the
// same folder as its long, real path.
bool IsSameOrInside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A virus scanner, the search indexer or Explorer's preview opens a file that
// was just written for a moment, without sharing write or delete access:
// renaming, replacing or deleting it meanwhile fails with a sharing
// violation, replacing it with "access denied". The calls below wait for such
// a holder: they try again after growing pauses, for about this long in all,
// and then give the system's last error code (0 on success), so every caller
// keeps its own message. A denial that no holder explains (a folder the user
// may not change, a running program) ends the wait at once.
constexpr unsigned long kHeldFileWaitMs = 5000;

// Runs `operation`, which returns 0 or the system's error code of its
// failure, again while it fails with a sharing or lock violation, or with
// access denied for a name that its holder is still deleting, until
// `budget_ms` of pauses have passed. The last result.
unsigned long RetryWhileFileHeld(const std::function<unsigned long()>& operation,
                                 unsigned long budget_ms = kHeldFileWaitMs);

// Setup's own files may carry the read-only attribute (a build copies it
// from the SDK's files), with which Windows refuses to delete or replace
// them. This clears it (a link keeps its own: clearing could reach its
// target); a failure shows when the file is deleted or replaced.
void ClearReadOnlyAttribute(const std::filesystem::path& file);

// The three calls below are for Setup's own files, and clear the read-only
// attribute of what they delete or replace.

// Renames `from` to `to`, replacing a file there, written through to disk.
unsigned long MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file; one that is not there counts as deleted.
unsigned long DeleteFileIfPresent(const std::filesystem::path& file);

// Deletes `folder` and everything in it; links and junctions inside are
// removed themselves, never what they point to. A folder that is not there
// counts as deleted. The error is the first thing that could not be deleted.
unsigned long RemoveFolderTree(const std::filesystem::path& folder);

// The bytes of `path`: a file's size, or the sizes of every file below a
// folder, at any depth. Links and junctions count as nothing and are not
// followed, as RemoveFolderTree does not follow them; what cannot be read
// counts as nothing.
std::uint64_t TreeBytes(const std::filesystem::path& path);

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
