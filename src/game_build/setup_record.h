#pragma once

// What Setup made in a data or install folder, so that removal can take back
// exactly that and nothing else: <folder>\brackenmoore_setup_record.txt, one
// item per line, added to by every run and read by --remove.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/tool_installer.h"

namespace brackenmoore {

inline constexpr wchar_t kSetupRecordName[] = L"brackenmoore_setup_record.txt";

enum class MadeKind {
  kFile,            // a file Setup wrote
  kTree,            // a folder Setup made, with everything in it
  kFolder,          // a folder Setup made; removed only when it is empty at the end
  kShortcut,        // the desktop shortcut to the game
  kUserGame,        // the user's game image or folder: never removed
  kUserSdk,         // an SDK folder the user gave: never removed
  kSystemTool,      // a system program Setup installed; `path` holds its name
  kUninstallEntry,  // the Apps & Features entry; `path` holds its key name
};

struct MadeItem {
  MadeKind kind = MadeKind::kFile;
  std::filesystem::path path;  // a full path, or a name (kSystemTool, kUninstallEntry)

  friend bool operator==(const MadeItem& a, const MadeItem& b);
};

// The names Setup gives the system programs it installs, as removal names them.
inline constexpr wchar_t kVsBuildToolsName[] = L"Visual Studio Build Tools";
inline constexpr wchar_t kLlvmName[] = L"LLVM";

// The items for what EnsureBuildTools installed: the portable tools' folders
// under `tools_dir` as wholes, the system programs by name.
std::vector<MadeItem> MadeItemsOf(const InstalledTools& installed,
                                  const std::filesystem::path& tools_dir);

std::filesystem::path SetupRecordPath(const std::filesystem::path& folder);

// The record's text: "<kind> <path>" lines (UTF-8, LF), paths inside
// `folder` relative to it so that a moved folder keeps its record.
std::string SetupRecordText(const std::filesystem::path& folder,
                            const std::vector<MadeItem>& items);

// The items of a record's text, paths made full against `folder`; lines it
// does not understand are skipped.
std::vector<MadeItem> ParseSetupRecord(const std::filesystem::path& folder, std::string_view text);

// The record in `folder`; empty when there is none.
std::vector<MadeItem> ReadSetupRecord(const std::filesystem::path& folder);

// Adds the items the record does not hold yet (paths compared as Windows
// does) and writes it through a temporary file. On failure `error` holds the
// system's message. Nothing is written when every item is there already.
bool AddToSetupRecord(const std::filesystem::path& folder, const std::vector<MadeItem>& items,
                      std::string& error);

// Writes exactly `items` as the record; with none, deletes it.
bool WriteSetupRecord(const std::filesystem::path& folder, const std::vector<MadeItem>& items,
                      std::string& error);

}  // namespace brackenmoore
