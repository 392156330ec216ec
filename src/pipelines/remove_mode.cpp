/*
 * Takes back what the setup record of one folder names and reports what went, what stayed and how
 * many bytes were freed. RunRemoveMode finds the folder and picks one of two ways: printed lines
 * when there is a standard output, message boxes otherwise. Both take the run lock and then call
 * RemoveWhatSetupMade, which sorts the record's items, asks WhyKept about those still there and
 * hands the rest to RemovePath. Items that fail collect in a list that is written back as the new
 * record, so a later run can try them again. In the box variant, a program lying inside the folder
 * first starts a copy of itself from the temporary folder, since it cannot delete its own running
 * file.
 */
#include "pipelines/remove_mode.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "assets/byte_size.h"
#include "game_build/build_outputs.h"
#include "game_build/desktop_shortcut.h"
#include "game_build/setup_record.h"
#include "game_build/uninstall_entry.h"
#include "pipelines/run_lock.h"
#include "platform/file_system.h"
#include "platform/locations.h"
#include "platform/std_output.h"
#include "platform/system_error_text.h"
#include "platform/text.h"
#include "toolchain/command_line_quoting.h"
#include "toolchain/powershell_scripts.h"

namespace brackenmoore {

namespace {

constexpr wchar_t kBoxCaption[] = L"BrackenmooreRecomp Setup";

// Anything at `path`: a file, a folder or a link.
bool Exists(const std::filesystem::path& path) {
  // The attributes are those of the link itself, so a link whose target is gone still counts as
  // present and can be removed. IsFolderAt and IsRegularFileAt follow the link and would call it
  // absent.
  return GetFileAttributesW(ExtendedLengthPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Depth in folders, for removing inner folders before the ones around them.
size_t Depth(const std::filesystem::path& path) {
  // Counts path elements, root included: C:\G\a gives 4 ("C:", "\", "G", "a") and C:\G\a\b gives
  // 5. Only the comparison of two depths matters.
  return static_cast<size_t>(std::distance(path.begin(), path.end()));
}

// Why an item of the record is left where it is; empty when it may go. Only
// what lies in `folder` or in Setup's own application folder is Setup's to
// remove, and never what holds, or lies in, the user's own files.
std::string WhyKept(const MadeItem& item, const std::filesystem::path& folder,
                    const std::vector<MadeItem>& users) {
  // Tested both ways round and before the other rules. With D:\Games\disc recorded as the user's,
  // a recorded tree D:\Games is kept because it contains the user's files, and D:\Games\disc\x
  // because it lies among them.
  for (const MadeItem& user : users) {
    if (IsSameOrInside(user.path, item.path) || IsSameOrInside(item.path, user.path)) {
      return user.kind == MadeKind::kUserGame ? "it holds your game files"
                                              : "it holds the SDK folder you gave Setup";
    }
  }
  if (item.kind == MadeKind::kShortcut) {
    // A shortcut normally lies outside both folders that the last rule allows, so it is judged by
    // its file name and its target instead of its place.
    if (item.path.filename() != kShortcutFileName) return "Setup did not make it";
    const std::optional<std::filesystem::path> target = ShortcutTarget(item.path);
    // A target that cannot be read counts as foreign, so in doubt the shortcut stays.
    if (!target || !IsSameOrInside(*target, folder)) return "it starts a game in another folder";
    return {};
  }
  if (!IsSameOrInside(item.path, folder) && !IsSameOrInside(item.path, AppDataDirectory())) {
    return "it lies outside " + PathToUtf8(folder);
  }
  return {};
}

unsigned long RemovePath(const MadeItem& item) {
  switch (item.kind) {
    case MadeKind::kTree:
      // Takes the contents along, whatever they are by now; the folder kind below goes only when
      // empty.
      return RemoveFolderTree(item.path);
    case MadeKind::kFolder:
      // RemoveDirectoryW refuses a folder that is not empty, so a file that turns up after the
      // caller's IsEmptyFolder test makes this fail instead of being lost.
      if (RemoveDirectoryW(ExtendedLengthPath(item.path).c_str())) return 0;
      return GetLastError();
    default:
      // Reached for files and shortcuts; the caller deals with the remaining kinds before it gets
      // here. A file that has vanished meanwhile counts as removed.
      return DeleteFileIfPresent(item.path);
  }
}

// The order of removal: files first, then whole folders, then the folders
// that were only to go when empty, inner ones first; the entry last.
int Rank(MadeKind kind) {
  switch (kind) {
    case MadeKind::kFile:
    case MadeKind::kShortcut:
      return 0;
    case MadeKind::kTree:
      return 1;
    case MadeKind::kFolder:
      return 2;
    default:
      // The uninstall entry, and also the user's items and system tools. The removal loop skips
      // the latter two, so their place in the order has no effect.
      return 3;
  }
}

bool IsEmptyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that cannot be listed counts as not empty, so it stays.
  return IsFolderAt(folder) &&
         std::filesystem::is_empty(std::filesystem::path(ExtendedLengthPath(folder)), ec) && !ec;
}

}  // namespace

std::string SystemToolsLine(const RemovalOutcome& outcome) {
  if (outcome.vs_build_tools && outcome.llvm) {
    return "Visual Studio Build Tools and LLVM stay installed; remove them in Apps & Features if "
           "nothing else uses them.";
  }
  if (outcome.vs_build_tools || outcome.llvm) {
    return std::string(outcome.vs_build_tools ? "Visual Studio Build Tools" : "LLVM") +
           " stays installed; remove it in Apps & Features if nothing else uses it.";
  }
  return {};
}

RemovalOutcome RemoveWhatSetupMade(const std::filesystem::path& folder, const std::string& rerun,
                                   const std::function<void(const std::string&)>& on_removed) {
  RemovalOutcome outcome;
  std::vector<MadeItem> items = ReadSetupRecord(folder);
  if (items.empty()) {
    outcome.nothing_recorded = true;
    return outcome;
  }

  std::vector<MadeItem> users;
  // Gathered in a pass of its own, because WhyKept needs the whole list for the first item
  // already, wherever the user's items stand in the record.
  for (const MadeItem& item : items) {
    if (item.kind == MadeKind::kUserGame || item.kind == MadeKind::kUserSdk) users.push_back(item);
    if (item.kind == MadeKind::kSystemTool) {
      // For a system tool the path field holds a fixed name, not a location. The flags are set
      // before the check for a running game, so they are filled in on that early return too.
      outcome.vs_build_tools = outcome.vs_build_tools || item.path == kVsBuildToolsName;
      outcome.llvm = outcome.llvm || item.path == kLlvmName;
    }
  }

  // A running game keeps every file: nothing is removed while it runs.
  for (const MadeItem& item : items) {
    // The file test comes first, so a record that still names a game file deleted earlier does not
    // ask whether it is in use.
    if (item.kind == MadeKind::kFile && item.path.filename() == L"brackenmoore.exe" &&
        IsRegularFileAt(item.path) && IsGameInUse(item.path)) {
      // The caller's word completes the sentence: "--remove" gives "run --remove again", "the
      // removal" gives "run the removal again".
      outcome.error = "brackenmoore.exe is in use; close the game and run " + rerun + " again.";
      return outcome;
    }
  }

  // Stable, so items of equal rank keep the record's order. Folders are the exception: C:\G\a\b
  // (depth 5) goes before C:\G\a (depth 4), which can only be empty once the inner one is gone.
  std::stable_sort(items.begin(), items.end(), [](const MadeItem& a, const MadeItem& b) {
    if (Rank(a.kind) != Rank(b.kind)) return Rank(a.kind) < Rank(b.kind);
    return a.kind == MadeKind::kFolder && Depth(a.path) > Depth(b.path);
  });

  const std::filesystem::path program = ExecutablePath();
  std::vector<MadeItem> remaining;
  for (const MadeItem& item : items) {
    switch (item.kind) {
      case MadeKind::kUserGame:
      case MadeKind::kUserSdk:
      case MadeKind::kSystemTool:
        // Continues the loop over the items, not the switch. These kinds are not counted as
        // remaining, or they would hold back the uninstall entry below.
        continue;
      case MadeKind::kUninstallEntry: {
        // Last, and only once everything else is gone: the entry is how the
        // user gets back to what is left.
        if (!remaining.empty()) {
          remaining.push_back(item);
          continue;
        }
        // Only the entry of this folder: a later install elsewhere owns it then.
        const std::optional<std::filesystem::path> location = UninstallEntryLocation();
        // Inside each other both ways means the same folder, however the two paths are spelled. An
        // entry for D:\G\sub passes the first test against D:\G but not the second, so it is left
        // alone.
        if (!location || !IsSameOrInside(*location, folder) || !IsSameOrInside(folder, *location)) {
          continue;
        }
        std::string error;
        if (RemoveUninstallEntry(error)) {
          on_removed("Removed the Apps & Features entry " + PathToUtf8(item.path));
        } else {
          // Kept in the record, so the next run finds the entry again even when it is the only
          // thing left.
          remaining.push_back(item);
          if (outcome.error.empty()) {
            outcome.error = "Could not remove the Apps & Features entry: " + error;
          }
        }
        continue;
      }
      default:
        break;
    }
    // An item that is already gone is no failure; it simply drops out of the record.
    if (!Exists(item.path)) continue;
    // Files and whole trees have gone by now because of the sort, so this sees what their removal
    // left in the folder.
    if (item.kind == MadeKind::kFolder && !IsEmptyFolder(item.path)) continue;
    const std::string why = WhyKept(item, folder, users);
    if (!why.empty()) {
      // A refusal is not a failure: the item is reported but not added to remaining, so it neither
      // holds back the uninstall entry nor sets an error.
      outcome.kept.push_back("Kept " + PathToUtf8(item.path) + ": " + why + ".");
      continue;
    }
    // Matches the program file itself and also a tree that contains it, which would otherwise be
    // emptied around the running program. The copy started from the temporary folder does not
    // match items in this folder.
    if (!program.empty() && IsSameOrInside(program, item.path)) {
      remaining.push_back(item);
      outcome.kept.push_back("Kept " + PathToUtf8(item.path) +
                             ": it is the program doing this removal; delete it once it has "
                             "ended.");
      if (outcome.error.empty()) {
        outcome.error = "The running program cannot remove itself: " + PathToUtf8(program);
      }
      continue;
    }
    // Measured first, as there is nothing left to measure afterwards. It is added only after full
    // success, so a tree that was deleted in part adds nothing to the freed bytes.
    const std::uint64_t size = TreeBytes(item.path);
    const unsigned long code = RemovePath(item);
    if (code != 0) {
      remaining.push_back(item);
      if (outcome.error.empty()) {
        outcome.error =
            "Could not remove " + PathToUtf8(item.path) + ": " + SystemErrorMessage(code);
      }
      continue;
    }
    outcome.freed_bytes += size;
    on_removed("Removed " + PathToUtf8(item.path));
  }

  // What is left for a next try, with what protects the user's files and the
  // system programs to name.
  std::string record_error;
  if (!remaining.empty()) {
    // The user's items go back in as well; without them the next run's WhyKept would not know
    // which paths to protect.
    remaining.insert(remaining.begin(), users.begin(), users.end());
    for (const MadeItem& item : items) {
      if (item.kind == MadeKind::kSystemTool) remaining.push_back(item);
    }
    WriteSetupRecord(folder, remaining, record_error);
  } else {
    // Comes before the emptiness test below, which a record file still lying in the folder would
    // fail.
    WriteSetupRecord(folder, {}, record_error);
  }

  // The folder goes too once nothing is left in it; otherwise what stays is said.
  if (IsEmptyFolder(folder) && RemoveDirectoryW(ExtendedLengthPath(folder).c_str())) {
    on_removed("Removed " + PathToUtf8(folder));
  } else if (IsFolderAt(folder)) {
    std::error_code ec;
    // The error_code forms end the listing quietly on a folder that cannot be read, where the
    // plain ones would throw after the removal is already done.
    for (std::filesystem::directory_iterator it(ExtendedLengthPath(folder), ec), end;
         !ec && it != end; it.increment(ec)) {
      // Built from the folder as given, because the iterator may walk the "\\?\" form, which would
      // neither match the lines in kept nor read well.
      const std::filesystem::path entry = folder / it->path().filename();
      if (entry.filename() == kSetupRecordName) continue;
      bool said = false;
      for (const std::string& line : outcome.kept) {
        // True when the line starts with this path. The colon ends the path, so a line about
        // D:\G\data2 does not count as one about D:\G\data.
        said = said || line.rfind("Kept " + PathToUtf8(entry) + ":", 0) == 0;
      }
      if (said) continue;
      std::string why = "Setup did not make it.";
      for (const MadeItem& item : users) {
        // The user's item may lie deeper than this listing goes: with D:\G\in\disc recorded, the
        // entry D:\G\in gets its reason.
        if (!IsSameOrInside(item.path, entry)) continue;
        why = item.kind == MadeKind::kUserGame ? "it holds your game files."
                                               : "it holds the SDK folder you gave Setup.";
      }
      outcome.kept.push_back("Kept " + PathToUtf8(entry) + ": " + why);
    }
  }
  for (const MadeItem& user : users) {
    // The user's items inside the folder were covered by the listing above; this adds those
    // elsewhere that still exist.
    if (IsSameOrInside(user.path, folder) || !Exists(user.path)) continue;
    outcome.kept.push_back(
        "Kept " + PathToUtf8(user.path) + ": " +
        (user.kind == MadeKind::kUserGame ? "your game files." : "the SDK folder you gave Setup."));
  }
  return outcome;
}

namespace {

// Starts a copy of this program from the temporary folder for the same
// folder, so that the copy in the folder can be removed too. The copy
// is opened for deletion on close and handed to the new process, so Windows
// deletes it when that process ends.
bool HandOverToTemporaryCopy(const std::filesystem::path& program,
                             const std::filesystem::path& folder, std::string& error) {
  // The process id keeps the copies of two removals running at once apart.
  const std::filesystem::path copy =
      TemporaryDirectory() /
      (L"BrackenmooreRecompSetup-remove-" + std::to_wstring(GetCurrentProcessId()) + L".exe");
  if (!CopyFileW(ExtendedLengthPath(program).c_str(), ExtendedLengthPath(copy).c_str(), FALSE)) {
    error =
        "Could not copy Setup to " + PathToUtf8(copy) + ": " + SystemErrorMessage(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  // Marked inheritable, so the new process holds the file open too and it outlives the close
  // below. Sharing read and delete lets Windows open the copy to run it while this handle is open.
  // If this open fails, the copy is started all the same.
  HANDLE held = CreateFileW(ExtendedLengthPath(copy).c_str(), GENERIC_READ | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit, OPEN_EXISTING,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // The folder as a full path: the copy runs in the temporary folder.
  std::wstring command_line = QuoteWindowsArgument(copy.native()) + L" --remove --data " +
                              QuoteWindowsArgument(folder.native());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // A process keeps its current folder from being removed. Without this the copy would inherit
  // ours, which may be the very folder it has to delete.
  const std::filesystem::path working = TemporaryDirectory();
  // CreateProcessW may write to the command line, hence the string's own buffer. The TRUE passes
  // the inheritable handle on.
  const bool started = CreateProcessW(copy.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, working.c_str(), &startup, &process) != FALSE;
  // Read at once, before CloseHandle can change it; it means something only when the start failed.
  const DWORD code = GetLastError();
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  if (!started) {
    DeleteFileIfPresent(copy);
    error = "Could not start Setup's copy " + PathToUtf8(copy) + ": " + SystemErrorMessage(code);
    return false;
  }
  // Nothing waits for the copy: this process has to end before its own file in the folder can be
  // deleted.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

int ShowBox(const std::string& text, UINT type) {
  return MessageBoxW(nullptr, Utf8ToWide(text).c_str(), kBoxCaption, type | MB_SETFOREGROUND);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  // The break comes before each line, so {"a", "b"} gives "\na\nb" and can follow a heading
  // directly; a caller that adds one more break gets a blank line.
  for (const std::string& line : lines) {
    text += '\n';
    text += line;
  }
  return text;
}

// The confirmation's text: what goes, and that the user's own files stay.
std::string ConfirmationText(const std::filesystem::path& folder,
                             const std::vector<MadeItem>& items) {
  std::string text = "Remove BrackenmooreRecomp from " + PathToUtf8(folder) +
                     "?\n\nThis removes what Setup made: the game and its DLLs, the build files, "
                     "the game data it extracted, the SDK and tools it downloaded, config.toml, "
                     "setup.log, the desktop shortcut and the Apps & Features entry.";
  std::string users;
  for (const MadeItem& item : items) {
    if (item.kind == MadeKind::kUserGame || item.kind == MadeKind::kUserSdk) {
      users += '\n';
      users += PathToUtf8(item.path);
    }
  }
  text += "\n\nYour game files stay, and so does everything else Setup did not make.";
  if (!users.empty()) text += "\nKept:" + users;
  return text;
}

int RunInteractiveRemoval(const std::filesystem::path& folder) {
  const std::filesystem::path program = ExecutablePath();
  // Before the question and the lock, as the copy goes through both itself. The 0 returned here
  // says only that the copy was started, not how its removal ended.
  if (!program.empty() && IsSameOrInside(program, folder)) {
    std::string error;
    if (HandOverToTemporaryCopy(program, folder, error)) return 0;
    ShowBox(error, MB_OK | MB_ICONERROR);
    return 1;
  }
  const std::vector<MadeItem> items = ReadSetupRecord(folder);
  if (items.empty()) {
    ShowBox("Nothing that BrackenmooreRecomp Setup made is recorded in " + PathToUtf8(folder) +
                "; nothing was removed.",
            MB_OK | MB_ICONINFORMATION);
    return 0;
  }
  // Asked before the lock is taken, so an unanswered box does not block another run.
  // RemoveWhatSetupMade reads the record again under the lock and goes by that, not by the items
  // shown here.
  if (ShowBox(ConfirmationText(folder, items), MB_YESNO | MB_ICONQUESTION) != IDYES) return 1;

  RunLock lock;
  std::string error;
  if (!LockSetupRun(lock, error)) {
    ShowBox(error, MB_OK | MB_ICONERROR);
    return 1;
  }
  const RemovalOutcome outcome =
      RemoveWhatSetupMade(folder, "the removal", [](const std::string&) {});
  std::string text = outcome.error.empty()
                         ? "BrackenmooreRecomp has been removed from " + PathToUtf8(folder) +
                               ". Freed " + assets::ByteSizeText(outcome.freed_bytes) + "."
                         : outcome.error;
  if (!outcome.kept.empty()) {
    text += '\n';
    text += JoinLines(outcome.kept);
  }
  const std::string tools = SystemToolsLine(outcome);
  if (!tools.empty()) {
    text += "\n\n";
    text += tools;
  }
  ShowBox(text, MB_OK | (outcome.error.empty() ? MB_ICONINFORMATION : MB_ICONERROR));
  // Kept items alone still give 0; only a failure gives 1.
  return outcome.error.empty() ? 0 : 1;
}

}  // namespace

int RunRemoveMode(const std::filesystem::path& data_path) {
  // 1. The folder, as --prepare finds it.
  const std::filesystem::path folder = ResolveDataDirectory(data_path);
  if (!HasStdHandle(StdStream::kOutput)) return RunInteractiveRemoval(folder);

  const auto print = [](const std::string& line) { WriteStdLine(StdStream::kOutput, line); };
  const auto fail = [](const std::string& line) {
    // Returns the exit code so that a caller can report and leave in one statement.
    WriteStdLine(StdStream::kError, line);
    return 1;
  };

  // 2. One Setup job at a time: a build would write what this removes.
  RunLock lock;
  std::string error;
  if (!LockSetupRun(lock, error)) return fail(error);

  // 3. The removal, one line per item.
  const RemovalOutcome outcome = RemoveWhatSetupMade(folder, "--remove", print);
  if (outcome.nothing_recorded) {
    print("Nothing that BrackenmooreRecomp Setup made is recorded in " + PathToUtf8(folder) +
          "; nothing was removed.");
    return 0;
  }
  for (const std::string& line : outcome.kept) print(line);
  const std::string tools = SystemToolsLine(outcome);
  if (!tools.empty()) print(tools);
  print("Freed " + assets::ByteSizeText(outcome.freed_bytes) + ".");
  // The error comes after the kept lines and the freed size, so a removal that worked in part
  // still reports what it did.
  return outcome.error.empty() ? 0 : fail(outcome.error);
}

}  // namespace brackenmoore
