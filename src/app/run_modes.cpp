#include "app/run_modes.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <system_error>

#include "app/launcher.h"
#include "pipelines/prepare_mode.h"
#include "pipelines/remove_mode.h"
#include "pipelines/run_log.h"
#include "platform/file_system.h"
#include "platform/locations.h"
#include "platform/std_output.h"
#include "platform/text.h"
#include "toolchain/process_runner.h"
#include "toolchain/toolchain_detection.h"
#include "ui/setup_window.h"

namespace brackenmoore {

std::vector<std::wstring> ReadProcessArguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  // The caller then sees an empty list, which parses to default options: no flags and no paths.
  if (argv == nullptr) return {};
  std::vector<std::wstring> args;
  for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
  // The strings and the pointer array are one allocation, so a single LocalFree releases them,
  // after the copies above are made.
  LocalFree(argv);
  return args;
}

bool AutoLaunchApplies(const CommandLineOptions& options) {
  // Tested first, so that without the marker neither the data folder nor the file is looked up.
  if (!IsLauncherMarker(ReadEnvironmentVariable(L"RECOMPLAUNCHER"))) return false;
  const std::filesystem::path game_exe =
      JoinPath(JoinPath(ResolveDataDirectory(options.data_path), L"build"), L"brackenmoore.exe");
  std::error_code ec;
  return std::filesystem::is_regular_file(game_exe, ec);
}

int RunEnvironmentCheck() { return IsToolchainComplete(DetectToolchain(ToolsDirectory())) ? 0 : 1; }

int RunSetupWindow(HINSTANCE instance, int show_command) {
  // Results ignored: the window works without them, only with fewer features.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
  InitCommonControlsEx(&controls);

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = SetupWindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  window_class.lpszClassName = kSetupWindowClass;
  RegisterClassW(&window_class);

  // The size at 96 DPI; the window sets its own for its monitor's DPI while
  // it is created.
  RECT frame = {0, 0, kSetupClientWidth, kSetupClientHeight};
  AdjustWindowRectEx(&frame, kSetupWindowStyle, FALSE, kSetupWindowExStyle);
  HWND window =
      CreateWindowExW(kSetupWindowExStyle, kSetupWindowClass, kSetupWindowTitle, kSetupWindowStyle,
                      CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                      frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    // Without a window no quit message would ever arrive; end instead of
    // waiting in the loop forever.
    CoUninitialize();
    return kWindowCreationFailed;
  }
  ShowWindow(window, show_command);
  UpdateWindow(window);

  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsSetupWindowMessage(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  CoUninitialize();
  return static_cast<int>(message.wParam);
}

int ShowProgramText(const std::string& text) {
  if (HasStdHandle(StdStream::kOutput)) {
    std::string_view rest = text;
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    WriteStdLine(StdStream::kOutput, rest);
    return 0;
  }
  // Started from Explorer, or from a console that does not redirect: a
  // program of the window subsystem has no standard output to write to.
  MessageBoxW(nullptr, Utf8ToWide(text).c_str(), L"BrackenmooreRecomp Setup",
              MB_OK | MB_ICONINFORMATION);
  return 0;
}

int RunProgram(HINSTANCE instance, int show_command) {
  // Found once, before any other thread exists.
  ProjectSourceRoot();
  // Build tools end with this program; the game it starts is not a child of it.
  CreateChildProcessJob();
  CommandLineOptions options = ParseCommandLine(ReadProcessArguments());
  // Full paths from here on: the game and the build tools run in other folders.
  options.game_path = AbsolutePath(options.game_path);
  options.data_path = AbsolutePath(options.data_path);
  options.sdk_path = AbsolutePath(options.sdk_path);
  const bool any_flag = options.check_env || options.prepare || options.play || options.remove;
  switch (ChooseRunMode(options, !any_flag && AutoLaunchApplies(options))) {
    case RunMode::kCheckEnv:
      return RunEnvironmentCheck();
    case RunMode::kPrepare:
      return RunPrepareMode(options.game_path, options.data_path, options.sdk_path);
    case RunMode::kRemove:
      return RunRemoveMode(options.data_path);
    case RunMode::kPlay:
    case RunMode::kAutoLaunch:
      return LaunchBuiltGame(options.game_path, options.data_path, options.forwarded_args);
    case RunMode::kHelp:
      return ShowProgramText(UsageText(ProgramVersion()));
    case RunMode::kVersion:
      return ShowProgramText("BrackenmooreRecomp Setup " + std::string(ProgramVersion()));
    case RunMode::kWindow:
      break;
  }
  return RunSetupWindow(instance, show_command);
}

}  // namespace brackenmoore
