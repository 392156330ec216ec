#pragma once

// Listing a folder's entries at any path length. On Windows the standard
// library's listing goes through the C runtime, which stops at MAX_PATH (260
// characters) even for a path in the "\\?\" form, so a game folder deep
// enough that its files pass that length would look empty.

#include <filesystem>
#include <string>
#include <vector>

namespace brackenmoore::assets {

struct FolderEntry {
  std::filesystem::path name;  // the entry's own name, no folder
  bool is_folder = false;
  bool is_file = false;  // a regular file (or a link to one)
};

// The entries directly inside `folder`, without "." and "..". A folder that
// cannot be listed (missing, not a folder, no access) gives what was read
// before the failure, usually nothing.
std::vector<FolderEntry> ListFolder(const std::filesystem::path& folder);

// Whether `path` is a regular file, or a folder, following links, at any
// path length; anything that cannot be examined is neither.
bool IsFileAtAnyLength(const std::filesystem::path& path);
bool IsFolderAtAnyLength(const std::filesystem::path& path);

}  // namespace brackenmoore::assets
