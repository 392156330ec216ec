/*
 * Builds the lists of paths that a run may create or must spare, and hands such lists to the setup
 * record, reporting a failed write only through the log callback.
 */
#include "pipelines/made_items.h"

#include <string>

#include "pipelines/run_log.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace brackenmoore {

void RecordMade(const std::filesystem::path& folder, const std::vector<MadeItem>& items,
                const LogCallback& log) {
  std::string error;
  // The record is attempted first, so an empty `log` silences only the message, not the write.
  if (!AddToSetupRecord(folder, items, error) && log) {
    log("Could not record what Setup made in " + PathToUtf8(folder) + ": " + error);
  }
}

std::vector<MadeItem> RunItems(const std::filesystem::path& folder,
                               const std::filesystem::path& game_path,
                               const assets::ValidationReport& report,
                               const std::filesystem::path& game_data) {
  std::vector<MadeItem> items = {
      {MadeKind::kUserGame, game_path},           {MadeKind::kUserGame, report.resolved_source},
      {MadeKind::kFile, folder / kRunLogName},    {MadeKind::kFile, folder / kOldRunLogName},
      {MadeKind::kFile, folder / L"config.toml"}, {MadeKind::kFile, folder / L"config.toml.bak"},
  };
  // The folder test looks at the disk now, so call this before default.xex is placed; afterwards a
  // folder this run created would be listed as a single file, not a tree.
  if (report.source_kind == assets::SourceKind::kIsoFile) {
    items.push_back(IsFolderAt(game_data) ? MadeItem{MadeKind::kFile, game_data / L"default.xex"}
                                          : MadeItem{MadeKind::kTree, game_data});
  }
  return items;
}

std::vector<MadeItem> InstalledItems(const std::filesystem::path& install_dir,
                                     const std::vector<std::filesystem::path>& names) {
  std::vector<MadeItem> items;
  for (const std::filesystem::path& name : names) {
    // Full paths, because the record may sit elsewhere: prepare mode records
    // <data>\build\brackenmoore.exe in <data>.
    items.push_back({MadeKind::kFile, install_dir / name});
  }
  return items;
}

}  // namespace brackenmoore
