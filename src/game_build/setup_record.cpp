#include "game_build/setup_record.h"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/file_system.h"
#include "platform/system_error_text.h"
#include "platform/text.h"

namespace brackenmoore {

namespace {

struct KindName {
  MadeKind kind;
  std::string_view name;
  bool is_path;  // false: the item names a program or a registry key
};

constexpr KindName kKindNames[] = {
    {MadeKind::kFile, "file", true},
    {MadeKind::kTree, "tree", true},
    {MadeKind::kFolder, "folder", true},
    {MadeKind::kShortcut, "shortcut", true},
    {MadeKind::kUserGame, "user-game", true},
    {MadeKind::kUserSdk, "user-sdk", true},
    {MadeKind::kSystemTool, "system-tool", false},
    {MadeKind::kUninstallEntry, "uninstall-entry", false},
};

const KindName& NameOf(MadeKind kind) {
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) return entry;
  }
  return kKindNames[0];
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring Folded(const std::filesystem::path& path) {
  std::wstring text = path.lexically_normal().native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  return text;
}

// `path` relative to `folder` when it lies inside it, else as it is.
std::filesystem::path Relative(const std::filesystem::path& folder,
                               const std::filesystem::path& path) {
  const std::wstring base = Folded(folder) + L"\\";
  const std::wstring full = Folded(path);
  if (full.size() > base.size() && SameText(full.substr(0, base.size()), base)) {
    return full.substr(base.size());
  }
  return full;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool operator==(const MadeItem& a, const MadeItem& b) {
  return a.kind == b.kind && SameText(Folded(a.path), Folded(b.path));
}

std::vector<MadeItem> MadeItemsOf(const InstalledTools& installed,
                                  const std::filesystem::path& tools_dir) {
  std::vector<MadeItem> items;
  if (installed.portable_cmake) items.push_back({MadeKind::kTree, tools_dir / L"cmake"});
  if (installed.portable_ninja) items.push_back({MadeKind::kTree, tools_dir / L"ninja"});
  if (installed.vs_build_tools) items.push_back({MadeKind::kSystemTool, kVsBuildToolsName});
  if (installed.llvm) items.push_back({MadeKind::kSystemTool, kLlvmName});
  return items;
}

std::filesystem::path SetupRecordPath(const std::filesystem::path& folder) {
  return folder / kSetupRecordName;
}

std::string SetupRecordText(const std::filesystem::path& folder,
                            const std::vector<MadeItem>& items) {
  std::string text =
      "# What BrackenmooreRecomp Setup made here; --remove takes back these and nothing else.\n";
  for (const MadeItem& item : items) {
    const KindName& kind = NameOf(item.kind);
    text += std::string(kind.name) + " " +
            PathToUtf8(kind.is_path ? Relative(folder, item.path) : item.path) + "\n";
  }
  return text;
}

std::vector<MadeItem> ParseSetupRecord(const std::filesystem::path& folder, std::string_view text) {
  std::vector<MadeItem> items;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t space = line.find(' ');
    if (line.empty() || line[0] == '#' || space == std::string_view::npos ||
        space + 1 == line.size()) {
      continue;
    }
    for (const KindName& kind : kKindNames) {
      if (line.substr(0, space) != kind.name) continue;
      std::filesystem::path path = Utf8ToPath(line.substr(space + 1));
      if (kind.is_path && path.is_relative()) path = folder / path;
      items.push_back({kind.kind, kind.is_path ? path.lexically_normal() : path});
      break;
    }
  }
  return items;
}

std::vector<MadeItem> ReadSetupRecord(const std::filesystem::path& folder) {
  const std::filesystem::path record = SetupRecordPath(folder);
  if (!IsRegularFileAt(record)) return {};
  return ParseSetupRecord(folder, ReadWholeFile(record));
}

bool WriteSetupRecord(const std::filesystem::path& folder, const std::vector<MadeItem>& items,
                      std::string& error) {
  const std::filesystem::path record = SetupRecordPath(folder);
  if (items.empty()) {
    const unsigned long code = DeleteFileIfPresent(record);
    if (code != 0) error = SystemErrorMessage(code);
    return code == 0;
  }
  std::filesystem::path temporary = record;
  temporary += L".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << SetupRecordText(folder, items);
    out.close();
    if (!out) {
      DeleteFileIfPresent(temporary);
      error = "the file " + PathToUtf8(temporary) + " could not be written";
      return false;
    }
  }
  const unsigned long code = MoveFileReplacing(temporary, record);
  if (code != 0) {
    DeleteFileIfPresent(temporary);
    error = SystemErrorMessage(code);
    return false;
  }
  return true;
}

bool AddToSetupRecord(const std::filesystem::path& folder, const std::vector<MadeItem>& items,
                      std::string& error) {
  std::vector<MadeItem> record = ReadSetupRecord(folder);
  bool changed = false;
  for (const MadeItem& item : items) {
    if (item.path.empty() || std::find(record.begin(), record.end(), item) != record.end()) {
      continue;
    }
    record.push_back(item);
    changed = true;
  }
  return !changed || WriteSetupRecord(folder, record, error);
}

}  // namespace brackenmoore
