// brackenmoore.exe, the game host. It finds config.toml and the user's own
// game files, offers a small setup when they are missing (unless a launcher
// started it or --no-wizard says not to), and hands the game to the Corvane
// runtime together with the settings, the hooks and the console stubs.
//
// Command line (the peer of the installer's --play):
//   --data <folder>       data folder (else RECOMPLAUNCHER_DATA, else the
//                         executable's folder)
//   --config <file>       configuration (else <data>\config.toml)
//   --game-path <path>    disc image or extracted folder, instead of
//                         config.toml's source_path
//   --no-wizard           never ask anything; report problems on standard
//                         error and exit with code 2
// Value options also take the form --data=<folder>. Every other argument goes
// to the game's runtime unchanged.

#include <windows.h>

#include <commdlg.h>
#include <shellapi.h>

#include <corvane/runtime.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "assets/asset_manager.h"
#include "assets/sha256.h"
#include "assets/text_encoding.h"
#include "assets/xdvdfs.h"
#include "config/user_config.h"
#include "hooks/aspect_hooks.h"
#include "hooks/timing_hooks.h"
#include "platform/memory_map.h"
#include "platform/platform_paths.h"
#include "stubs/stub_log.h"
#include "ui/settings_overlay.h"

namespace brackenmoore {

namespace {

namespace fs = std::filesystem;

using assets::PathToUtf8;
using assets::Utf8ToWide;
using config::UserConfig;

// The game's own failures. The installer's launcher passes every exit code
// on unchanged, so these stay clear of the runtime's ordinary results.
constexpr int kExitFailed = 1;
constexpr int kExitSetupIncomplete = 2;

constexpr wchar_t kTitle[] = L"Brackenmoore";

// The console renders at 720p; resolution_scale multiplies both sides.
constexpr std::uint32_t kBaseRenderWidth = 1280;
constexpr std::uint32_t kBaseRenderHeight = 720;

struct HostOptions {
  fs::path data_path;
  fs::path config_path;
  fs::path game_path;
  bool no_wizard = false;
  std::vector<std::wstring> forwarded;
};

// "name value" (the next argument is taken whatever it looks like) or
// "name=value" with a non-empty value, as the installer's own command line.
bool MatchOptionValue(const std::vector<std::wstring>& args, std::size_t& index,
                      std::wstring_view name, std::wstring& value) {
  const std::wstring& arg = args[index];
  if (arg == name && index + 1 < args.size()) {
    value = args[++index];
    return true;
  }
  if (arg.size() > name.size() + 1 && std::wstring_view(arg).substr(0, name.size()) == name &&
      arg[name.size()] == L'=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

HostOptions ParseHostArguments(const std::vector<std::wstring>& args) {
  HostOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::wstring value;
    if (args[i] == L"--no-wizard") {
      options.no_wizard = true;
    } else if (MatchOptionValue(args, i, L"--data", value)) {
      options.data_path = value;
    } else if (MatchOptionValue(args, i, L"--config", value)) {
      options.config_path = value;
    } else if (MatchOptionValue(args, i, L"--game-path", value)) {
      options.game_path = value;
    } else {
      options.forwarded.push_back(args[i]);
    }
  }
  return options;
}

// Without the program's own name.
std::vector<std::wstring> CommandLineArguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args;
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

void WriteStdErrLine(std::string_view text) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string line(text);
  line += '\n';
  DWORD written = 0;
  WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::wstring JoinLines(std::span<const std::string> lines) {
  std::wstring text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += L"\n";
    text += Utf8ToWide(line);
  }
  return text;
}

// Problems go to the log always, then to standard error for a launcher or to
// a message box for a person.
void ReportProblems(std::span<const std::string> lines, bool interactive) {
  for (const std::string& line : lines) {
    stubs::WriteLog("[HOST] error: " + line);
    if (!interactive) WriteStdErrLine(line);
  }
  if (interactive) MessageBoxW(nullptr, JoinLines(lines).c_str(), kTitle, MB_OK | MB_ICONERROR);
}

bool IsDefaultXex(const fs::path& path) {
  return CompareStringOrdinal(path.filename().c_str(), -1, L"default.xex", -1, TRUE) == CSTR_EQUAL;
}

std::optional<fs::path> AskForGameSource() {
  std::wstring buffer(32768, L'\0');
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof(dialog);
  dialog.lpstrFilter = L"Disc image or default.xex\0*.iso;default.xex\0All files\0*.*\0";
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(buffer.size());
  dialog.lpstrTitle = L"Choose your Brackenmoore disc image or default.xex";
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
                 OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&dialog)) return std::nullopt;
  return fs::path(std::wstring(buffer.c_str()));
}

// Asks for the game files until valid ones are chosen or the user gives up,
// then records them in config.toml. True when `config` and `report` now
// describe usable game files.
bool RunSetupWizard(std::span<const std::string> problems, const fs::path& data_dir,
                    const fs::path& config_path, UserConfig& config,
                    assets::ValidationReport& report) {
  const std::wstring question =
      L"Brackenmoore needs your own copy of the game before it can start.\n\n" +
      JoinLines(problems) +
      L"\n\nChoose the game's disc image (.iso), or the default.xex of an extracted game "
      L"folder, now?";
  if (MessageBoxW(nullptr, question.c_str(), kTitle, MB_YESNO | MB_ICONWARNING) != IDYES) {
    return false;
  }
  for (;;) {
    const std::optional<fs::path> chosen = AskForGameSource();
    if (!chosen) return false;
    const fs::path source = IsDefaultXex(*chosen) ? chosen->parent_path() : *chosen;
    assets::ValidationReport candidate = assets::ValidateGameSource(source);
    if (candidate.valid) {
      report = std::move(candidate);
      break;
    }
    const std::wstring refusal =
        L"These game files cannot be used:\n\n" + JoinLines(candidate.errors);
    if (MessageBoxW(nullptr, refusal.c_str(), kTitle, MB_RETRYCANCEL | MB_ICONERROR) != IDRETRY) {
      return false;
    }
  }

  config.source_path = report.resolved_source;
  if (report.source_kind == assets::SourceKind::kExtractedDirectory) {
    config.mount_mode = config::MountMode::kExtract;
    config.data_dir = report.resolved_source;
  } else {
    config.mount_mode = config::MountMode::kDiscImage;
    config.data_dir = platform::DefaultGameDataDirectory(data_dir);
  }
  std::string error;
  if (!config::SaveUserConfig(config_path, config, &error)) {
    // The game can still start with the choice; only the next start asks again.
    ReportProblems(std::vector<std::string>{error}, true);
  } else {
    stubs::WriteLog("[HOST] configuration saved: " + PathToUtf8(config_path));
  }
  return true;
}

struct GameFiles {
  CorvaneMountMode mount_mode = CORVANE_MOUNT_DISC_IMAGE;
  fs::path game_path;
  fs::path xex_path;
};

// A disc image is mounted as it is, but code generation and the runtime want
// default.xex as a file: keep a copy in the data folder and refresh it when
// the image's executable differs (another disc, another edition).
bool EnsureLocalXex(const fs::path& image_path, const std::string& image_xex_sha256,
                    const fs::path& folder, std::string& error) {
  const fs::path local = folder / "default.xex";
  if (platform::IsRegularFile(local) && assets::ComputeFileSha256(local) == image_xex_sha256) {
    return true;
  }
  std::error_code ec;
  fs::remove(local, ec);  // the extractor keeps a file of the right size
  assets::XdvdfsResult opened = assets::OpenXdvdfsIso(image_path);
  if (!opened.ok) {
    error = opened.error;
    return false;
  }
  std::string extract_error;
  if (!assets::ExtractXdvdfsIso(opened.image, folder, true, extract_error)) {
    error = "Failed to copy default.xex from the disc image: " + extract_error;
    return false;
  }
  stubs::WriteLog("[HOST] copied default.xex to " + PathToUtf8(local));
  return true;
}

std::optional<GameFiles> LocateGameFiles(const UserConfig& config,
                                         const assets::ValidationReport& report,
                                         const fs::path& data_dir, std::string& error) {
  GameFiles files;
  if (report.source_kind == assets::SourceKind::kExtractedDirectory) {
    files.mount_mode = CORVANE_MOUNT_DIRECTORY;
    files.game_path = report.resolved_source;
    files.xex_path = report.resolved_source / "default.xex";
    return files;
  }
  // An image whose contents were extracted for the game: use the folder when
  // it really holds the game, else fall back to the image itself.
  if (config.mount_mode == config::MountMode::kExtract && !config.data_dir.empty() &&
      assets::ValidateExtractedDir(config.data_dir).valid) {
    files.mount_mode = CORVANE_MOUNT_DIRECTORY;
    files.game_path = config.data_dir;
    files.xex_path = config.data_dir / "default.xex";
    return files;
  }
  const fs::path local_folder =
      config.data_dir.empty() ? platform::DefaultGameDataDirectory(data_dir) : config.data_dir;
  if (!EnsureLocalXex(report.resolved_source, report.xex_sha256, local_folder, error)) {
    return std::nullopt;
  }
  files.mount_mode = CORVANE_MOUNT_DISC_IMAGE;
  files.game_path = report.resolved_source;
  files.xex_path = local_folder / "default.xex";
  return files;
}

struct HostSession {
  fs::path config_path;
};

int OnKeyDown(void* context, void* window, std::uint32_t virtual_key) {
  if (virtual_key != ui::kSettingsOverlayKey) return 0;
  const auto* session = static_cast<const HostSession*>(context);
  ui::RunSettingsOverlay(static_cast<HWND>(window), session->config_path);
  return 1;
}

void OnRuntimeLog(void*, const char* line) {
  if (line != nullptr) stubs::WriteLog(std::string("[RUNTIME] ") + line);
}

int RunGame(const UserConfig& config, const GameFiles& files, const fs::path& data_dir,
            const fs::path& config_path, const std::vector<std::wstring>& forwarded,
            bool interactive) {
  hooks::SetAspectRatioMode(config.aspect_ratio);
  hooks::SetFpsMode(config.fps_mode);

  std::optional<platform::MemoryReservation> guest_memory = platform::ReserveAddressSpace(
      platform::kGuestAddressSpaceSize, platform::kPreferredGuestBase);
  if (!guest_memory) {
    ReportProblems(std::vector<std::string>{"Failed to reserve 4 GiB of address space for the "
                                            "game's memory."},
                   interactive);
    return kExitFailed;
  }

  HostSession session{config_path};
  std::vector<const wchar_t*> argv;
  for (const std::wstring& arg : forwarded) argv.push_back(arg.c_str());
  const std::span<const CorvaneImportOverride> imports = stubs::XboxStubImports();
  const auto scale = static_cast<std::uint32_t>(config::ClampResolutionScale(config.resolution_scale));

  CorvaneLaunchInfo info = {};
  info.struct_size = sizeof(info);
  info.data_dir = data_dir.c_str();
  info.game_path = files.game_path.c_str();
  info.xex_path = files.xex_path.c_str();
  info.mount_mode = files.mount_mode;
  info.language = static_cast<std::uint32_t>(config.language);
  info.render_width = kBaseRenderWidth * scale;
  info.render_height = kBaseRenderHeight * scale;
  info.guest_memory = guest_memory->base;
  info.guest_memory_size = guest_memory->size;
  info.argc = static_cast<int>(argv.size());
  info.argv = argv.data();
  info.imports = imports.data();
  info.import_count = static_cast<std::uint32_t>(imports.size());
  info.callbacks.context = &session;
  info.callbacks.key_down = &OnKeyDown;
  info.callbacks.log = &OnRuntimeLog;

  stubs::WriteLog("[HOST] starting the game from " + PathToUtf8(files.game_path));
  const int result = corvane_run(corvane_generated_image(), &info);
  platform::ReleaseReservation(*guest_memory);
  if (result < 0) {
    ReportProblems(std::vector<std::string>{"The game runtime could not start the game (code " +
                                            std::to_string(result) +
                                            "); see brackenmoore.log in " +
                                            PathToUtf8(data_dir) + "."},
                   interactive);
    return kExitFailed;
  }
  stubs::WriteLog("[HOST] the game ended with code " + std::to_string(result));
  return result;
}

// Nobody may be asked anything when a launcher started the game or
// --no-wizard was given.
bool IsInteractive(const HostOptions& options) {
  return !options.no_wizard && !platform::IsLauncherStart();
}

int RunHost() {
  const HostOptions options = ParseHostArguments(CommandLineArguments());
  const bool interactive = IsInteractive(options);
  const fs::path data_dir = platform::AbsolutePath(platform::ResolveDataDirectory(options.data_path));
  const fs::path config_path =
      platform::AbsolutePath(platform::ResolveConfigPath(options.config_path, data_dir));
  if (platform::IsDirectory(data_dir)) stubs::OpenLogFile(data_dir / "brackenmoore.log");
  stubs::WriteLog("[HOST] data folder " + PathToUtf8(data_dir) + ", configuration " +
                  PathToUtf8(config_path));

  std::string error;
  std::optional<UserConfig> loaded = config::LoadUserConfig(config_path, &error);
  UserConfig config = loaded.value_or(UserConfig{});
  if (!options.game_path.empty()) config.source_path = options.game_path;

  std::vector<std::string> problems;
  assets::ValidationReport report;
  if (!loaded && options.game_path.empty()) {
    problems.push_back(error);
  } else {
    // Given the game files, the defaults are a complete configuration.
    if (!loaded) stubs::WriteLog("[HOST] warning: " + error + "; using the default settings");
    report = assets::ValidateGameSource(config.source_path);
    for (const std::string& warning : report.warnings) {
      stubs::WriteLog("[HOST] warning: " + warning);
    }
    if (!report.valid) problems = report.errors;
  }
  if (!problems.empty()) {
    if (!interactive) {
      ReportProblems(problems, false);
      return kExitSetupIncomplete;
    }
    if (!RunSetupWizard(problems, data_dir, config_path, config, report)) {
      return kExitSetupIncomplete;
    }
  }

  const std::optional<GameFiles> files = LocateGameFiles(config, report, data_dir, error);
  if (!files) {
    ReportProblems(std::vector<std::string>{error}, interactive);
    return kExitSetupIncomplete;
  }
  return RunGame(config, *files, data_dir, config_path, options.forwarded, interactive);
}

}  // namespace

}  // namespace brackenmoore

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace brackenmoore;
  // Nothing may leave as an exception: Windows would show a crash report
  // instead of a message, and a launcher would get no meaningful exit code.
  std::string failure;
  try {
    return RunHost();
  } catch (const std::exception& e) {
    failure = std::string("Unexpected error: ") + e.what();
  } catch (...) {
    failure = "Unexpected error.";
  }
  try {
    ReportProblems(std::vector<std::string>{failure},
                   IsInteractive(ParseHostArguments(CommandLineArguments())));
  } catch (...) {
  }
  return kExitFailed;
}
