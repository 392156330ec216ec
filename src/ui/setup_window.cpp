#include "ui/setup_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "ui/setup_controls.h"
#include "ui/window_dpi.h"

namespace brackenmoore {

namespace {

constexpr wchar_t kCaption[] = L"BrackenmooreRecomp Setup";
constexpr wchar_t kCompleteCaption[] = L"BrackenmooreRecomp Setup \u2014 Complete";
constexpr wchar_t kErrorCaption[] = L"BrackenmooreRecomp Setup \u2014 Error";

// Set before the worker starts and cleared only after it was joined or failed to start, so it
// covers the thread's whole life.
std::atomic<bool> g_build_in_progress{false};
// Null when there is no worker left to join. JoinWorker closes the handle.
HANDLE g_worker_thread = nullptr;

// The control that had the focus last (kept by the message loop and when the
// window is deactivated: a message box or another program came on top); it
// gets it back when the window is active again. Window thread only, like the
// rest of the window.
HWND g_saved_focus = nullptr;
// The input that had the focus when a run started and disabled it; the log
// box holds the focus for the run (it stays enabled and scrollable), and
// the input gets it back when the run ends.
HWND g_focus_before_run = nullptr;

constexpr int kPushButtons[] = {IDC_BROWSE_ISO,     IDC_BROWSE_FOLDER, IDC_BROWSE_SDK,
                                IDC_BROWSE_INSTALL, IDC_INSTALL_BUILD, IDC_LAUNCH_GAME};

bool IsPushButton(HWND window, HWND control) {
  if (control == nullptr || GetParent(control) != window) return false;
  const int id = GetDlgCtrlID(control);
  for (int button : kPushButtons) {
    if (id == button) return true;
  }
  return false;
}

// The control that has the focus, or gets it back once the window is active.
HWND FocusedControl(HWND window) {
  HWND focus = GetFocus();
  if (focus != nullptr && IsChild(window, focus)) return focus;
  return g_saved_focus;
}

bool CanTakeFocus(HWND window, HWND control) {
  return control != nullptr && IsWindow(control) && IsChild(window, control) &&
         IsWindowVisible(control) && IsWindowEnabled(control);
}

// Gives `control` the focus now when the window has it, else when the window
// is active again.
void MoveFocus(HWND window, HWND control) {
  HWND focus = GetFocus();
  if (focus == window || (focus != nullptr && IsChild(window, focus))) {
    SetFocus(control);
  } else {
    g_saved_focus = control;
  }
}

void RestoreFocus(HWND window) {
  HWND target = g_saved_focus;
  if (!CanTakeFocus(window, target)) target = GetNextDlgTabItem(window, nullptr, FALSE);
  if (target != nullptr) SetFocus(target);
}

// The dialog manager's move of the focus: to `target`, selecting all of a
// field's text as Tab does.
void FocusControl(HWND window, HWND target) {
  if (!CanTakeFocus(window, target)) return;
  if (SendMessageW(target, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) {
    SendMessageW(target, EM_SETSEL, 0, -1);
  }
  SetFocus(target);
}

// The button that Enter presses: the focused push button, else
// "Install & Build".
int DefaultButtonId(HWND window) {
  HWND focus = GetFocus();
  return IsPushButton(window, focus) ? GetDlgCtrlID(focus) : IDC_INSTALL_BUILD;
}

// Draws the default button's heavy frame on the button that Enter presses.
void ShowDefaultButton(HWND window) {
  const int default_id = DefaultButtonId(window);
  for (int id : kPushButtons) {
    HWND button = GetDlgItem(window, id);
    if (button == nullptr) continue;
    const DWORD want = id == default_id ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(button, GWL_STYLE));
    if ((style & BS_TYPEMASK) != want) SendMessageW(button, BM_SETSTYLE, want, TRUE);
  }
}

// The window's outer size for its client area at `dpi`; the position stays.
void FitWindowToDpi(HWND window, UINT dpi) {
  const RECT frame =
      FrameForClient(ScaleToDpi(kSetupClientWidth, dpi), ScaleToDpi(kSetupClientHeight, dpi),
                     static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)),
                     static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Blocks the window's thread without handling messages. The worker must not be waiting for this
// window to answer a sent message at that point, or neither would go on. Clearing the handle makes
// a repeated call do nothing.
void JoinWorker() {
  if (g_worker_thread == nullptr) return;
  WaitForSingleObject(g_worker_thread, INFINITE);
  CloseHandle(g_worker_thread);
  g_worker_thread = nullptr;
}

std::wstring ControlText(HWND window, int id) {
  HWND control = GetDlgItem(window, id);
  // The extra character is room for the terminating null, which the returned count leaves out:
  // "abc" needs a buffer of 4 and is cut back to 3. The second resize also covers a text shorter
  // than the length first reported.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Gives CB_ERR (-1) when nothing is selected, which the three index functions turn into their
// defaults.
LRESULT Selection(HWND window, int id) { return SendDlgItemMessageW(window, id, CB_GETCURSEL, 0, 0); }

// The input that had the focus before the run gets it back, unless the user
// has moved it since.
void ReturnFocusAfterRun(HWND window) {
  HWND before = g_focus_before_run;
  g_focus_before_run = nullptr;
  HWND focus = FocusedControl(window);
  if (before != nullptr && (focus == nullptr || focus == GetDlgItem(window, IDC_LOG)) &&
      CanTakeFocus(window, before)) {
    MoveFocus(window, before);
  }
}

void StartBuild(HWND window) {
  if (g_build_in_progress.load(std::memory_order_acquire)) return;
  BuildJobConfig job;
  job.source_root = ProjectSourceRoot();
  // Full paths: the build tools and the game run in other folders.
  job.game_path = AbsolutePath(ControlText(window, IDC_GAME_SOURCE));
  job.sdk_path = AbsolutePath(ControlText(window, IDC_SDK_DIR));
  job.install_dir = AbsolutePath(ControlText(window, IDC_INSTALL_DIR));
  job.mount_mode = MountModeForIndex(Selection(window, IDC_ISO_MODE));
  job.language = LanguageForIndex(Selection(window, IDC_LANGUAGE));
  job.resolution_scale = ResolutionScaleForIndex(Selection(window, IDC_RESOLUTION));
  job.create_shortcut = SendDlgItemMessageW(window, IDC_SHORTCUT, BM_GETCHECK, 0, 0) == BST_CHECKED;
  if (job.game_path.empty()) {
    MessageBoxW(window, L"Please select your Brackenmoore Xbox 360 ISO or game folder first.",
                kCaption, MB_OK | MB_ICONWARNING);
    return;
  }
  if (job.install_dir.empty()) job.install_dir = AppDataDirectory();

  JoinWorker();
  g_build_in_progress.exchange(true);
  // A disabled control loses the focus, and keys would then reach no control.
  HWND focus = FocusedControl(window);
  const int focus_id = focus != nullptr ? GetDlgCtrlID(focus) : 0;
  if (focus_id == IDC_LAUNCH_GAME ||
      (focus_id >= IDC_GAME_SOURCE && focus_id <= IDC_INSTALL_BUILD)) {
    g_focus_before_run = focus;
    MoveFocus(window, GetDlgItem(window, IDC_LOG));
  }
  EnableInputs(window, false);
  HWND launch = GetDlgItem(window, IDC_LAUNCH_GAME);
  const BOOL launch_was_enabled = IsWindowEnabled(launch);
  EnableWindow(launch, FALSE);
  SetDlgItemTextW(window, IDC_LOG, L"");
  if (!StartInstallerWorker(window, std::move(job), g_worker_thread)) {
    // No thread, no final message: put the window back as it was and say
    // so. A game installed by an earlier run can still be launched.
    g_build_in_progress.exchange(false);
    EnableInputs(window, true);
    EnableWindow(launch, launch_was_enabled);
    ReturnFocusAfterRun(window);
    SetDlgItemTextW(window, IDC_STATUS, L"Build failed (see log below).");
    AppendLog(window, "ERROR: Could not start the build thread.");
    MessageBoxW(window, L"Could not start the build thread. Please try again.", kErrorCaption,
                MB_OK | MB_ICONERROR);
  }
}

void FinishBuild(HWND window, WPARAM success, const std::string& text) {
  JoinWorker();
  g_build_in_progress.exchange(false);
  EnableInputs(window, true);
  if (success == 1) EnableWindow(GetDlgItem(window, IDC_LAUNCH_GAME), TRUE);
  ReturnFocusAfterRun(window);
  if (success == 1) {
    MessageBoxW(window, Utf8ToWide(text).c_str(), kCompleteCaption, MB_OK | MB_ICONINFORMATION);
  } else {
    SetDlgItemTextW(window, IDC_STATUS, L"Build failed (see log below).");
    MessageBoxW(window, Utf8ToWide(text).c_str(), kErrorCaption, MB_OK | MB_ICONERROR);
  }
}

// Everything the worker reported since the last call, in one update of each
// control: the log box grows by all new lines at once, and only the latest
// status and bar position are shown.
void ShowWorkerReports(HWND window) {
  std::string lines;
  std::string status;
  bool has_status = false;
  int progress = -1;  // none
  // Shows what has gathered and then resets it, because it runs both before a final report and at
  // the end. With nothing gathered it does nothing.
  const auto flush = [&] {
    // Each gathered line ends in CR LF, so a non-empty text has at least the two characters cut
    // off next.
    if (!lines.empty()) {
      lines.resize(lines.size() - 2);  // AppendLog ends the text with its own line end
      AppendLog(window, lines);
      lines.clear();
    }
    if (progress >= 0) SendDlgItemMessageW(window, IDC_PROGRESS, PBM_SETPOS, progress, 0);
    if (has_status) SetDlgItemTextW(window, IDC_STATUS, Utf8ToWide(status).c_str());
    progress = -1;
    has_status = false;
  };
  // One call takes the whole batch. A message that arrives for reports already taken finds nothing
  // new and changes nothing.
  for (WorkerReport& report : TakeWorkerReports(window)) {
    switch (report.kind) {
      case WM_APP_LOG:
        lines += report.text + "\r\n";
        break;
      case WM_APP_STATUS:
        status = std::move(report.text);
        has_status = true;
        break;
      case WM_APP_PROGRESS:
        // Later values replace earlier ones: positions 10, 20 and 35 in one batch move the bar
        // once, to 35.
        progress = report.value;
        break;
      case WM_APP_DONE:
        // Must come before FinishBuild: otherwise the last log lines would be missing behind its
        // message box, and an older status would later overwrite the failure text.
        flush();
        FinishBuild(window, report.value, report.text);
        break;
    }
  }
  flush();
}

void LaunchInstalledGame(HWND window) {
  const std::filesystem::path& game = InstalledGameExecutable();
  if (game.empty()) return;
  // The game starts with its own folder as the working directory, not that of Setup.
  ShellExecuteW(window, L"open", game.c_str(), nullptr, game.parent_path().c_str(),
                SW_SHOWNORMAL);
}

// A cancelled dialog gives no value and leaves what the field already holds.
void SetFieldFromPicker(HWND window, int id, const std::optional<std::filesystem::path>& picked) {
  if (picked) SetDlgItemTextW(window, id, picked->c_str());
}

void OnCommand(HWND window, int id) {
  switch (id) {
    case IDC_BROWSE_ISO:
      SetFieldFromPicker(window, IDC_GAME_SOURCE, PickIsoFile(window));
      break;
    case IDC_BROWSE_FOLDER:
      SetFieldFromPicker(window, IDC_GAME_SOURCE,
                         PickFolder(window, L"Select extracted Brackenmoore game folder"));
      break;
    case IDC_BROWSE_SDK:
      SetFieldFromPicker(window, IDC_SDK_DIR, PickFolder(window, L"Select Corvane SDK folder"));
      break;
    case IDC_BROWSE_INSTALL:
      SetFieldFromPicker(window, IDC_INSTALL_DIR, PickFolder(window, L"Select install directory"));
      break;
    case IDC_INSTALL_BUILD:
      StartBuild(window);
      break;
    case IDC_LAUNCH_GAME:
      LaunchInstalledGame(window);
      break;
    case IDCANCEL:
      // Escape: what the close button does, also during a run.
      SendMessageW(window, WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
}

}  // namespace

config::MountMode MountModeForIndex(LRESULT index) {
  return index == 1 ? config::MountMode::kExtract : config::MountMode::kDiscImage;
}

// The cases follow the order in which CreateSetupControls fills the language list; an index
// outside 1 to 4 means English.
config::GameLanguage LanguageForIndex(LRESULT index) {
  switch (index) {
    case 1:
      return config::GameLanguage::kFrench;
    case 2:
      return config::GameLanguage::kGerman;
    case 3:
      return config::GameLanguage::kSpanish;
    case 4:
      return config::GameLanguage::kItalian;
    default:
      return config::GameLanguage::kEnglish;
  }
}

// Valid indexes 0 to 3 give 1 to 4, and anything else gives 1.
int ResolutionScaleForIndex(LRESULT index) {
  return index >= 0 && index <= 3 ? static_cast<int>(index) + 1 : 1;
}

void EnableInputs(HWND window, bool enable) {
  // Relies on consecutive ids from 101 to 112. A control to be locked during a build needs an id
  // in this range; the launch button, bar, status and log lie above it and keep their own state.
  for (int id = IDC_GAME_SOURCE; id <= IDC_INSTALL_BUILD; ++id) {
    EnableWindow(GetDlgItem(window, id), enable ? TRUE : FALSE);
  }
}

// COM must already be initialized on the calling thread. If it is not, creating the dialog fails
// and the result looks the same as a cancelled choice.
std::optional<std::filesystem::path> PickFolder(HWND owner, const wchar_t* title) {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(&dialog)))) {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> picked;
  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(dialog->GetOptions(&options))) {
    // Adds to the dialog's default options instead of replacing them. Allowing only file system
    // items ensures that a choice has a path to return.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  }
  dialog->SetTitle(title);
  // Cancelling also counts as a failed call, so `picked` stays empty.
  if (SUCCEEDED(dialog->Show(owner))) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      PWSTR path = nullptr;
      // The returned string belongs to the caller and must be freed with CoTaskMemFree, after its
      // text was copied into `picked`.
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        picked = std::filesystem::path(path);
        CoTaskMemFree(path);
      }
      item->Release();
    }
  }
  dialog->Release();
  return picked;
}

std::optional<std::filesystem::path> PickIsoFile(HWND owner) {
  // Zero-filled on purpose: the dialog reads the buffer as the initial file name, and a leading
  // null means there is none.
  std::wstring file(4096, L'\0');
  OPENFILENAMEW request{};
  request.lStructSize = sizeof(request);
  request.hwndOwner = owner;
  // Pairs of label and pattern, each ended by a null. The list needs one more null at its end,
  // which the literal's own terminator supplies.
  request.lpstrFilter = L"Xbox 360 ISO Image (*.iso)\0*.iso\0All Files (*.*)\0*.*\0";
  request.nFilterIndex = 1;
  request.lpstrFile = file.data();
  request.nMaxFile = static_cast<DWORD>(file.size());
  request.lpstrTitle = L"Select your Xbox 360 Brackenmoore ISO";
  request.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&request)) return std::nullopt;
  // Cuts the 4096 characters down to the chosen path; otherwise the trailing nulls would become
  // part of it.
  file.resize(wcslen(file.c_str()));
  return std::filesystem::path(file);
}

LRESULT CALLBACK SetupWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: {
      const UINT dpi = WindowDpi(window);
      FitWindowToDpi(window, dpi);
      CreateSetupControls(window);
      g_saved_focus = GetDlgItem(window, IDC_GAME_SOURCE);
      return 0;
    }
    case WM_DESTROY:
      JoinWorker();
      DeleteSetupFonts();
      g_saved_focus = nullptr;
      g_focus_before_run = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another DPI, or the DPI changed: the size the
      // system suggests is the client area scaled to the new DPI.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      LayOutSetupControls(window, LOWORD(wparam));
      RedrawWindow(window, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(window, focus)) g_saved_focus = focus;
      }
      // Activation gives the window the focus, which WM_SETFOCUS passes on.
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_SETFOCUS:
      RestoreFocus(window);
      return 0;
    case WM_NEXTDLGCTL:
      // Sent by the dialog manager and the log box (Tab, access keys of
      // labels, Enter in the log): the window moves the focus as a dialog.
      if (LOWORD(lparam) != 0) {
        FocusControl(window, reinterpret_cast<HWND>(wparam));
      } else {
        FocusControl(window, GetNextDlgTabItem(window, GetFocus(), wparam != 0));
      }
      return 0;
    case DM_GETDEFID:
      return MAKELRESULT(DefaultButtonId(window), DC_HASDEFID);
    case DM_SETDEFID:
      // The default button follows the focus (ShowDefaultButton).
      return TRUE;
    case WM_CLOSE:
      if (g_build_in_progress.load(std::memory_order_acquire)) {
        MessageBoxW(window, L"Please wait until the current build finishes.", kCaption,
                    MB_OK | MB_ICONINFORMATION);
      } else {
        DestroyWindow(window);
      }
      return 0;
    case WM_COMMAND:
      OnCommand(window, LOWORD(wparam));
      return 0;
    case WM_APP_LOG:
    case WM_APP_DONE:
      ShowWorkerReports(window);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

bool IsSetupWindowMessage(HWND window, MSG* message) {
  // A space is no access key. The title and the status line show "& " as
  // text (SS_NOPREFIX), but the dialog manager's search would take it for
  // one, moving the focus on Space in a button and keeping Alt+Space from
  // opening the window menu.
  if ((message->message == WM_CHAR || message->message == WM_SYSCHAR) && message->wParam == L' ') {
    return false;
  }
  const bool handled = IsDialogMessageW(window, message) != FALSE;
  if (IsWindow(window)) {
    // Remembered here too: disabling the window for a message box may take
    // the focus away before the window hears that it is deactivated.
    HWND focus = GetFocus();
    if (focus != nullptr && IsChild(window, focus)) g_saved_focus = focus;
    ShowDefaultButton(window);
  }
  return handled;
}

}  // namespace brackenmoore
