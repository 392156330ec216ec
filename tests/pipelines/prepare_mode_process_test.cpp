// Runs the real BrackenmooreRecompSetup.exe with --prepare the way a launcher
// host does and reads its standard output, standard error and exit code. The
// outside tools are stand-ins; cmd.exe and the build's batch script are real.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app/program_runner.h"
#include "assets/asset_manager.h"
#include "config/user_config.h"
#include "doubles/scanner_double_runner.h"
#include "fixtures/read_only_folder.h"
#include "fixtures/small_drive.h"
#include "game_build/cmake_build.h"
#include "game_build/embedded_sources.h"
#include "pipelines/disk_space.h"
#include "pipelines/pipeline_world.h"
#include "pipelines/run_lock.h"
#include "pipelines/run_log.h"
#include "platform/locations.h"
#include "platform/system_error_text.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/tool_installer.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

constexpr char kValidating[] = "progress 0.02 Validating Brackenmoore game files...";

class PrepareModeTest : public PipelineWorld {
 protected:
  void SetUp() override {
    PipelineWorld::SetUp();
    if (IsSkipped()) return;
    PlaceProgram();
    data_ = temp_.path() / L"data dir";
    workspace_ = tmp_ / L"brackenmoore_build_src";
  }

  // Build Tools with the real CMake and Ninja, clang in <data>\cache\tools,
  // and tar.exe unpacking the embedded sources into the workspace.
  void PlaceEverything() {
    PlaceToolchain(data_ / L"cache" / L"tools");
    PlaceTar();
  }

  ProgramRun Prepare(std::vector<std::wstring> args, const fs::path& working_dir = {}) {
    return RunSetup(std::move(args), working_dir);
  }

  // --prepare with `data` as the data folder is refused by the workspace
  // guard, before anything runs.
  void ExpectRefusedAsWorkspace(const fs::path& data) {
    const ProgramRun run = Prepare({L"--prepare", L"--game", image_.native(), L"--data",
                                    data.native(), L"--sdk", sdk_.native()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.std_err,
              "The data folder cannot be the build workspace, lie inside it or contain it: " +
                  Utf8(data) + "\n");
    EXPECT_EQ(run.std_out, "");
  }

  ProgramRun PrepareImage() {
    return Prepare({L"--prepare", L"--game", image_.native(), L"--data", data_.native(), L"--sdk",
                    sdk_.native()});
  }

  // The output split at LF; a missing final LF or any CR shows as a line of its own.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    if (start != text.size()) lines.push_back("<no final LF> " + text.substr(start));
    for (const std::string& line : lines) {
      if (line.find('\r') != std::string::npos) lines.push_back("<CR in> " + line);
    }
    return lines;
  }

  // The stamp of the build of these sources and this default.xex, with the
  // files that build installed.
  std::string GoodStamp() const {
    return StampHead() + "installed=corvane_runtime.dll\ninstalled=brackenmoore.exe\n";
  }
  // Its first two lines, all that an earlier Setup wrote.
  std::string StampHead() const {
    return "sources=" + std::string(SourcesFingerprint()) + "\nxex=" + xex_sha256_ + "\n";
  }

  fs::path Stamp() const { return data_ / L"build" / L"build_version.txt"; }
  fs::path GameDataXex() const { return data_ / L"game_data" / L"default.xex"; }

  // An installed game, its DLL and a stamp as an earlier run would leave them.
  void SeedBuiltGame(const std::string& stamp) {
    WriteText(data_ / L"build" / L"brackenmoore.exe", "MZ earlier game");
    WriteText(data_ / L"build" / L"corvane_runtime.dll", "MZ earlier dll");
    WriteText(Stamp(), stamp);
  }

  // The 8.3 spelling of an existing path; the path itself when the drive has none.
  static fs::path ShortForm(const fs::path& path) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? fs::path(std::wstring(buffer, length)) : path;
  }

  fs::path data_;
  fs::path workspace_;
};

TEST_F(PrepareModeTest, FullRunReportsEveryStageAndLeavesTheBuiltGame) {
  PlaceEverything();
  // A default.xex of the same size from another image must not survive.
  std::string other_xex = xex_;
  other_xex[100] = static_cast<char>(other_xex[100] ^ 0x5a);
  WriteText(GameDataXex(), other_xex);

  const ProgramRun run = PrepareImage();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.std_err, "");

  // Ninja's steps and the progress they give are checked apart from the
  // other lines: parallel compiles finish in any order.
  const std::regex step_line(R"(^\[(\d+)/(\d+)\] .+$)");
  const std::regex compiling_line(R"(^progress 0\.(\d\d) Compiling \[(\d+)/(\d+)\]\.\.\.$)");
  const std::regex cmake_time(R"( \(\d+\.\d+s\)$)");
  std::vector<std::string> others;
  std::vector<std::string> steps;
  std::vector<std::pair<int, int>> compiling;  // percentage, step
  int total = 0;
  for (const std::string& line : Lines(run.std_out)) {
    std::smatch match;
    if (std::regex_match(line, match, step_line) && match[1] != "0") {
      steps.push_back(line);
      total = std::stoi(match[2]);
    } else if (std::regex_match(line, match, compiling_line)) {
      compiling.emplace_back(std::stoi(match[1]), std::stoi(match[2]));
    } else {
      others.push_back(std::regex_replace(line, cmake_time, ""));
    }
  }
  std::vector<std::string> expected = {
      kValidating,
      "progress 0.16 Unpacking Clean-Room build sources...",
      "progress 0.20 Extracting default.xex for Corvane codegen...",
      "progress 0.24 Configuring CMake & recompiling Brackenmoore...",
      "[SETUP] Configuring CMake preset win-amd64...",
  };
  for (const std::string& line : ConfigureLines(sdk_, workspace_)) expected.push_back(line);
  for (const std::string& line :
       {"[SETUP] Building Release brackenmoore.exe (jobs=" +
            std::to_string(BuildJobCount(std::thread::hardware_concurrency())) + ")...",
        std::string("[0/2] Re-checking globbed directories..."),
        std::string("progress 0.92 Installing recompiled binary..."),
        std::string("progress 1.00 Done")}) {
    expected.push_back(line);
  }
  EXPECT_EQ(others, expected);

  // Every source of the game compiled, then the link; Ninja counts one step
  // more than it prints.
  ASSERT_GE(steps.size(), 10u);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].rfind("[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] ", 0),
              0u)
        << steps[i];
  }
  EXPECT_NE(steps.back().find("Linking CXX executable Release\\brackenmoore.exe"),
            std::string::npos);
  for (const char* object : {"/src/main.cpp.obj", "/src/assets/xdvdfs.cpp.obj",
                             "/src/config/user_config.cpp.obj",
                             "/generated/default/corvane_image.cpp.obj"}) {
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                            [&](const std::string& step) {
                              return step.find(object) != std::string::npos;
                            }),
              1)
        << object;
  }
  // The bar moves forward only, and ends at its last build position.
  ASSERT_FALSE(compiling.empty());
  for (size_t i = 1; i < compiling.size(); ++i) {
    EXPECT_GT(compiling[i].first, compiling[i - 1].first);
    EXPECT_GT(compiling[i].second, compiling[i - 1].second);
  }
  EXPECT_EQ(compiling.back(), std::make_pair(90, total));

  EXPECT_EQ(ReadText(data_ / L"build" / L"brackenmoore.exe"), kBuiltGame);
  // The SDK's runtime DLL, which the game's build copied beside the game.
  EXPECT_EQ(ReadText(data_ / L"build" / L"corvane_runtime.dll"), kBuiltDll);
  EXPECT_FALSE(Exists(data_ / L"build" / L"brackenmoore.lib"));
  EXPECT_EQ(ReadText(Stamp()), GoodStamp());
  EXPECT_EQ(assets::ComputeFileSha256(GameDataXex()), xex_sha256_);
  const std::optional<config::UserConfig> config = config::LoadUserConfig(data_ / L"config.toml");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->source_path, image_);
  EXPECT_EQ(config->data_dir, data_ / L"game_data");
  EXPECT_EQ(config->mount_mode, config::MountMode::kDiscImage);
  EXPECT_FALSE(Exists(workspace_));

  // The build ran in the workspace.
  const std::vector<ToolCall> links = LinkCalls();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].working_dir, Utf8(workspace_ / L"out" / L"build" / L"win-amd64"));
}

TEST_F(PrepareModeTest, SecondRunOnlyValidatesAndRefreshes) {
  PlaceEverything();
  ASSERT_EQ(PrepareImage().exit_code, 0);
  const std::vector<size_t> calls = ToolCallCounts();
  const std::string stamp = ReadText(Stamp());

  const ProgramRun run = PrepareImage();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.std_out, std::string(kValidating) + "\nprogress 1.00 Already built\n");
  EXPECT_EQ(run.std_err, "");
  EXPECT_EQ(ToolCallCounts(), calls);
  EXPECT_EQ(ReadText(Stamp()), stamp);
  EXPECT_EQ(ReadText(data_ / L"build" / L"brackenmoore.exe"), kBuiltGame);
  EXPECT_FALSE(Exists(workspace_));
}

// Hand edits that the rewrite drops are kept in config.toml.bak, one copy
// replaced by each such rewrite, and the log says what went and where the
// copy is; the rewrite itself keeps the settings the game takes.
TEST_F(PrepareModeTest, HandEditsOfConfigTomlAreKeptInACopy) {
  PlaceEverything();
  ASSERT_EQ(PrepareImage().exit_code, 0);
  const fs::path config = data_ / L"config.toml";
  const fs::path backup = data_ / L"config.toml.bak";
  EXPECT_FALSE(Exists(backup));

  for (const std::string& edit :
       {std::string("# my settings\n[gameplay]\nresolution_scale = 7\nfov = 90\n"),
        std::string("[gameplay]\nfps_mode = 60\n[mods]\nenabled = true\n")}) {
    SCOPED_TRACE(edit);
    WriteText(config, edit);
    const ProgramRun run = PrepareImage();
    EXPECT_EQ(run.exit_code, 0) << run.std_err;
    EXPECT_EQ(ReadText(backup), edit);
    EXPECT_NE(run.std_out.find(Utf8(config) + " held what Setup does not keep: "),
              std::string::npos)
        << run.std_out;
    EXPECT_NE(run.std_out.find(". The old file is kept as " + Utf8(backup) + ".\n"),
              std::string::npos)
        << run.std_out;
    EXPECT_NE(ReadText(config), edit);
  }
  const std::optional<config::UserConfig> kept = config::LoadUserConfig(config);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->fps_mode, config::FpsMode::k60Fps);
  EXPECT_EQ(kept->source_path, image_);
}

// An SDK whose runtime DLL is read-only (as a copy from a read-only medium or
// an unpacker keeping attributes leaves it): the build copies it beside the
// game with the attribute, and Setup still removes and replaces all it made.
TEST_F(PrepareModeTest, ReadOnlySdkFilesBlockNoLaterBuild) {
  PlaceEverything();
  const fs::path sdk_dll = sdk_ / L"bin" / L"corvane_runtime.dll";
  const fs::path installed_dll = data_ / L"build" / L"corvane_runtime.dll";
  ASSERT_TRUE(SetFileAttributesW(sdk_dll.c_str(), FILE_ATTRIBUTE_READONLY));
  ProgramRun run = PrepareImage();
  EXPECT_EQ(run.exit_code, 0) << run.std_err;
  EXPECT_FALSE(Exists(workspace_));

  // Sources the stamp does not match: the next run builds again, over what
  // this one and its build left.
  WriteText(Stamp(), "sources=old\n");
  run = PrepareImage();
  EXPECT_EQ(run.exit_code, 0) << run.std_err;
  EXPECT_EQ(Lines(run.std_out).back(), "progress 1.00 Done");
  EXPECT_EQ(ReadText(Stamp()), GoodStamp());
  EXPECT_EQ(ReadText(installed_dll), kBuiltDll);
  EXPECT_EQ(GetFileAttributesW(installed_dll.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_FALSE(Exists(workspace_));
  SetFileAttributesW(sdk_dll.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// An up-to-date build in a data folder the user cannot write (an
// administrator's install run by a standard user): --prepare writes nothing
// and succeeds, so a launcher's --prepare before --play goes through. Only a
// run that has something to write there is refused.
TEST_F(PrepareModeTest, AFinishedDataFolderThatCannotBeWrittenServesAsItIs) {
  PlaceEverything();
  ASSERT_EQ(PrepareImage().exit_code, 0);
  const std::vector<size_t> calls = ToolCallCounts();
  const std::string written = ReadText(data_ / L"config.toml");
  config::UserConfig elsewhere = *config::LoadUserConfig(data_ / L"config.toml");
  elsewhere.source_path = L"D:\\old\\game.iso";
  const struct {
    const char* name;
    std::string config;
    bool needs_writing;
  } cases[] = {
      {"config.toml as the run would write it", written, false},
      {"config.toml naming another game", config::UserConfigText(elsewhere), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(data_ / L"config.toml", c.config);
    const fixtures::ReadOnlyFolder read_only(data_);
    if (!read_only.available()) GTEST_SKIP() << "no folder here is read-only for this user";
    const ProgramRun run = PrepareImage();
    EXPECT_EQ(ReadText(data_ / L"config.toml"), c.config);
    EXPECT_EQ(ToolCallCounts(), calls);
    if (c.needs_writing) {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.std_out, std::string(kValidating) + "\n");
      const std::string refusal =
          "Cannot write to " + Utf8(data_) + ": " + SystemErrorMessage(ERROR_ACCESS_DENIED) + "\n";
      ASSERT_GE(run.std_err.size(), refusal.size()) << run.std_err;
      EXPECT_EQ(run.std_err.substr(run.std_err.size() - refusal.size()), refusal);
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.std_err;
      EXPECT_EQ(run.std_out, std::string(kValidating) + "\nprogress 1.00 Already built\n");
      EXPECT_EQ(run.std_err.find("Cannot write"), std::string::npos) << run.std_err;
    }
  }
}

TEST_F(PrepareModeTest, RejectedGameFilesStopEverything) {
  PlaceEverything();
  const fs::path broken = temp_.path() / L"broken.iso";
  fixtures::GameTreeOptions too_little;
  too_little.packages = 5;
  too_little.localization_files = 0;
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(broken, fixtures::GameTreeItems(too_little)));
  const std::vector<std::string> broken_errors = assets::ValidateGameSource(broken).errors;
  ASSERT_EQ(broken_errors.size(), 2u);
  const fs::path missing = temp_.path() / L"no such game.iso";
  const fs::path not_an_image = temp_.path() / L"holiday video.iso";
  WriteText(not_an_image, std::string(3 * 1024 * 1024, 'v'));
  const std::vector<std::string> not_an_image_errors =
      assets::ValidateGameSource(not_an_image).errors;
  ASSERT_EQ(not_an_image_errors.size(), 1u);
  const fs::path two_images = temp_.path() / L"two images";
  WriteText(two_images / L"a.iso", "a");
  WriteText(two_images / L"b.iso", "b");

  // The protocol line keeps its words; the advice follows on standard error.
  const std::string choose_game =
      "Pass your own Brackenmoore disc image (.iso) or the folder extracted from it with --game "
      "<path>.\n";
  const struct {
    const char* name;
    std::vector<std::wstring> game_args;
    std::string rejection;
    std::string advice;
  } cases[] = {
      {"no game path", {}, "No game source path configured.", choose_game},
      {"missing path",
       {L"--game", missing.native()},
       "Configured game path does not exist: " + Utf8(missing),
       choose_game},
      {"two errors",
       {L"--game-path=" + broken.native()},
       broken_errors[0] + " " + broken_errors[1],
       choose_game},
      {"not a disc image", {L"--game", not_an_image.native()}, not_an_image_errors[0], choose_game},
      {"a folder with two images",
       {L"--game", two_images.native()},
       "Multiple .iso files found in " + Utf8(two_images) +
           ". Name the .iso file itself, not the folder that holds it.",
       "Pass the .iso file itself with --game <file>.\n"},
  };
  // What an earlier run left must stay as it was.
  WriteText(workspace_ / L"left.txt", "earlier run");
  SeedBuiltGame("sources=old\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::wstring> args = {L"--prepare", L"--data", data_.native()};
    args.insert(args.end(), c.game_args.begin(), c.game_args.end());
    const ProgramRun run = Prepare(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.std_out, std::string(kValidating) + "\nwrong-input game " + c.rejection + "\n");
    EXPECT_EQ(run.std_err, c.advice);
    EXPECT_EQ(ReadText(Stamp()), "sources=old\n");
    EXPECT_TRUE(Exists(workspace_ / L"left.txt"));
    EXPECT_FALSE(Exists(data_ / L"config.toml"));
    EXPECT_FALSE(Exists(data_ / L"game_data"));
  }
  EXPECT_EQ(ToolCallCounts(), std::vector<size_t>(4, 0));
}

TEST_F(PrepareModeTest, ChangedOrDamagedBuildIsRebuilt) {
  PlaceEverything();
  const std::string good = GoodStamp();
  const std::string installed = good.substr(StampHead().size());
  enum class Game { kFile, kMissing, kFolder, kDllMissing };
  const struct {
    const char* name;
    std::string stamp;
    Game game;
  } cases[] = {
      {"stamp with a trailing CR", good + "\r", Game::kFile},
      {"stamp with CR LF lines",
       "sources=" + std::string(SourcesFingerprint()) + "\r\nxex=" + xex_sha256_ +
           "\r\ninstalled=corvane_runtime.dll\r\ninstalled=brackenmoore.exe\r\n",
       Game::kFile},
      {"stamp without its final LF", good.substr(0, good.size() - 1), Game::kFile},
      {"stamp of another default.xex",
       "sources=" + std::string(SourcesFingerprint()) + "\nxex=" + std::string(64, '0') + "\n" +
           installed,
       Game::kFile},
      {"stamp of an earlier Setup, which names no installed files", StampHead(), Game::kFile},
      {"game missing", good, Game::kMissing},
      {"game is a folder", good, Game::kFolder},
      // As a scanner's quarantine leaves it.
      {"the runtime DLL missing", good, Game::kDllMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_ / L"build", ec);
    WriteText(Stamp(), c.stamp);
    if (c.game == Game::kFile || c.game == Game::kDllMissing) {
      WriteText(data_ / L"build" / L"brackenmoore.exe", "MZ earlier game");
    }
    if (c.game != Game::kDllMissing) {
      WriteText(data_ / L"build" / L"corvane_runtime.dll", "MZ earlier dll");
    }
    if (c.game == Game::kFolder) {
      WriteText(data_ / L"build" / L"brackenmoore.exe" / L"inside.txt", "x");
    }
    const size_t builds_before = LinkCalls().size();

    const ProgramRun run = PrepareImage();
    EXPECT_EQ(LinkCalls().size(), builds_before + 1);
    EXPECT_FALSE(Exists(workspace_));
    if (c.game != Game::kFolder) {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(Lines(run.std_out).back(), "progress 1.00 Done");
      EXPECT_EQ(ReadText(Stamp()), good);
      EXPECT_EQ(ReadText(data_ / L"build" / L"brackenmoore.exe"), kBuiltGame);
      EXPECT_EQ(ReadText(data_ / L"build" / L"corvane_runtime.dll"), kBuiltDll);
    } else {
      // The rebuild cannot replace a folder; it fails without a stamp.
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.std_err.rfind("Failed to copy brackenmoore.exe: ", 0), 0u) << run.std_err;
      EXPECT_FALSE(Exists(Stamp()));
    }
  }
}

TEST_F(PrepareModeTest, SdkIsDownloadedIntoTheDataCacheNotIntoTheGivenFolder) {
  PlaceEverything();
  const fs::path cache = data_ / L"cache" / L"corvane-sdk";
  const fs::path no_sdk = temp_.path() / L"not an sdk";
  fs::create_directories(no_sdk);
  // The download leaves the stub SDK in the cache.
  const fs::path released = temp_.path() / L"released sdk";
  MakeSdk(released);
  ToolScenario download;
  download.When("brackenmoore_fetch_corvane.ps1")
      .Out("[SDK] Corvane SDK download and extraction complete.\r\n");
  CopyTreeTo(download, released, cache / L"corvane-sdk-0.12.0");
  ASSERT_TRUE(SetToolScenario(powershell_, download));

  const ProgramRun run = Prepare({L"--prepare", L"--game", image_.native(), L"--data",
                                  data_.native(), L"--sdk", no_sdk.native()});
  EXPECT_EQ(run.exit_code, 0) << run.std_err;
  const std::vector<std::string> lines = Lines(run.std_out);
  ASSERT_GE(lines.size(), 5u);
  // The folder that holds no SDK is named, with why and what happens instead.
  EXPECT_EQ(lines[1], "[SDK] The SDK folder " + Utf8(no_sdk) +
                          " holds no Corvane SDK: it holds no bin\\corvane.exe and "
                          "lib\\cmake\\corvane\\corvaneConfig.cmake, nor does a folder "
                          "directly inside it. Corvane SDK 0.12.0 is downloaded into " +
                          Utf8(cache) + " instead.");
  EXPECT_EQ(lines[2], "progress 0.10 Downloading Corvane SDK v0.12.0...");
  EXPECT_EQ(lines[3], "[SDK] Corvane SDK download and extraction complete.");
  EXPECT_EQ(lines[4], "progress 0.16 Unpacking Clean-Room build sources...");

  const std::vector<ToolCall> calls = ReadToolCalls(powershell_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].working_dir, Utf8(cache));
  ASSERT_TRUE(calls[0].script.has_value());
  EXPECT_NE(calls[0].script->find("$destDir = '" + *assets::PathToNarrow(cache) + "'"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(no_sdk));
  EXPECT_NE(run.std_out.find("\n" + ConfigureLines(cache / L"corvane-sdk-0.12.0", workspace_)[0] +
                             "\n"),
            std::string::npos)
      << run.std_out;
}

// The SDK download as the real script reports it, a record every 300 ms
// (replayed by the PowerShell stand-in): ordinary progress lines with the
// bytes, at most about one a second, within 0.10..0.16; setup.log gets the
// download's few lines but not those progress lines.
TEST_F(PrepareModeTest, SdkDownloadPrintsItsBytesAboutOnceASecond) {
  PlaceEverything();
  const fs::path cache = data_ / L"cache" / L"corvane-sdk";
  const fs::path released = temp_.path() / L"released sdk";
  MakeSdk(released);
  constexpr std::uint64_t kTotal = 48 * 1024 * 1024;
  ToolScenario download;
  download.When("brackenmoore_fetch_corvane.ps1");
  for (std::uint64_t part = 1; part <= 10; ++part) {
    download.Out("[DOWNLOAD] " + std::to_string(kTotal * part / 10) + " " + std::to_string(kTotal) +
                 "\r\n");
    if (part < 10) download.Wait(300);
  }
  download.Out("[DOWNLOAD-DONE] " + std::to_string(kTotal) + " 2700\r\n");
  CopyTreeTo(download, released, cache / L"corvane-sdk-0.12.0");
  ASSERT_TRUE(SetToolScenario(powershell_, download));

  const ProgramRun run =
      Prepare({L"--prepare", L"--game", image_.native(), L"--data", data_.native()});
  EXPECT_EQ(run.exit_code, 0) << run.std_err;
  const std::regex download_line(
      R"(^progress (0\.1[0-6]) Downloading Corvane SDK v0\.12\.0\.\.\. (\d+\.\d) of 48\.0 MiB$)");
  std::vector<std::string> shown;
  double last = 0;
  for (const std::string& line : Lines(run.std_out)) {
    std::smatch match;
    if (!std::regex_match(line, match, download_line)) continue;
    EXPECT_GE(std::stod(match[1]), last) << line;
    last = std::stod(match[1]);
    shown.push_back(match[2]);
  }
  // Records at 0.0, 0.3, ... 2.7 s: shown at the first, then after 0.9 s or
  // more each, and the whole file.
  ASSERT_GE(shown.size(), 3u) << run.std_out;
  EXPECT_LE(shown.size(), 4u) << run.std_out;
  EXPECT_EQ(shown.front(), "4.8");
  EXPECT_EQ(shown.back(), "48.0");
  EXPECT_EQ(last, 0.16);

  const std::string log = ReadText(data_ / L"setup.log");
  EXPECT_EQ(log.find("Downloading Corvane SDK v0.12.0... "), std::string::npos) << log;
  EXPECT_NE(log.find("stdout: [SDK] Downloaded 50 % (24.0 of 48.0 MiB)\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("stdout: [SDK] Download complete: 48.0 MiB in 2.7 s.\r\n"), std::string::npos)
      << log;
}

TEST_F(PrepareModeTest, RuntimeFilesFollowTheSourceAndKeepTheUsersChoices) {
  // Stamp and game in place: every case takes the skip path.
  SeedBuiltGame(GoodStamp());
  const fs::path folder = MakeGameFolder();
  config::UserConfig stored;
  stored.source_path = L"D:\\old\\game.iso";
  stored.data_dir = L"D:\\old\\data";
  stored.fps_mode = config::FpsMode::k60Fps;
  stored.language = config::GameLanguage::kGerman;
  stored.resolution_scale = 3;

  const struct {
    const char* name;
    fs::path game;
    config::MountMode stored_mount;
    config::MountMode expected_mount;
    fs::path expected_data_dir;
  } cases[] = {
      {"image keeps the stored mount mode", image_, config::MountMode::kExtract,
       config::MountMode::kExtract, data_ / L"game_data"},
      {"folder forces extract", folder, config::MountMode::kDiscImage, config::MountMode::kExtract,
       folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_ / L"game_data", ec);
    stored.mount_mode = c.stored_mount;
    ASSERT_TRUE(config::SaveUserConfig(data_ / L"config.toml", stored));

    const ProgramRun run =
        Prepare({L"--prepare", L"--game", c.game.native(), L"--data", data_.native()});
    EXPECT_EQ(run.exit_code, 0) << run.std_err;
    EXPECT_EQ(run.std_out, std::string(kValidating) + "\nprogress 1.00 Already built\n");
    const std::optional<config::UserConfig> config = config::LoadUserConfig(data_ / L"config.toml");
    ASSERT_TRUE(config.has_value());
    config::UserConfig expected = stored;
    expected.source_path = c.game;
    expected.data_dir = c.expected_data_dir;
    expected.mount_mode = c.expected_mount;
    EXPECT_EQ(*config, expected);
    // Only an image needs a local default.xex.
    EXPECT_EQ(IsFile(GameDataXex()), c.game == image_);
  }
}

TEST_F(PrepareModeTest, LocalDefaultXexIsReplacedOnlyWhenItDiffers) {
  SeedBuiltGame(GoodStamp());
  std::string other_xex = xex_;
  other_xex[xex_.size() - 1] = static_cast<char>(other_xex[xex_.size() - 1] ^ 0x01);
  WriteText(GameDataXex(), other_xex);

  ProgramRun run = PrepareImage();
  EXPECT_EQ(run.exit_code, 0) << run.std_err;
  EXPECT_EQ(assets::ComputeFileSha256(GameDataXex()), xex_sha256_);

  // A matching copy is left alone: its write time does not move.
  const fs::file_time_type old_time = fs::last_write_time(GameDataXex()) - std::chrono::hours(48);
  fs::last_write_time(GameDataXex(), old_time);
  run = PrepareImage();
  EXPECT_EQ(run.exit_code, 0) << run.std_err;
  EXPECT_EQ(fs::last_write_time(GameDataXex()), old_time);
  EXPECT_EQ(assets::ComputeFileSha256(GameDataXex()), xex_sha256_);
}

// Folders of every shape a user may have, given as typed: relative to the
// working folder, with letters the code pages may not hold, with characters
// that mean something to cmd.exe, PowerShell, CMake or PATH, and longer than
// MAX_PATH. The temporary folder, and with it the workspace, lies in the same
// folder. Every run builds with the real CMake and Ninja against the exact
// SDK, stores paths that read back to the chosen ones, and --play then starts
// the game with full paths; a folder CMake or Ninja cannot build in is
// refused before any tool runs.
TEST_F(PrepareModeTest, FoldersOfEveryShapeGiveAWorkingGame) {
  std::wstring long_name = L"long";
  while (long_name.size() < 200) long_name += L"\\a rather long folder name";
  const struct {
    const char* name;
    std::wstring folder;     // under the test's temporary folder
    std::wstring cwd;        // working folder, under `folder`
    std::wstring data_arg;   // as typed
    std::wstring game_arg;   // as typed
    bool temp_inside = true;  // TEMP is <folder>\temp
  } cases[] = {
      {"relative", L"rel", L"", L"mydata", L"game.iso"},
      {"relative upwards", L"up", L"sub", L"..\\x", L"..\\game.iso"},
      {"accented", L"Ren\u00e9", L"", L"", L""},
      {"typographic apostrophe", L"Ann\u2019s games", L"", L"", L""},
      {"outside the code page", L"\u65e5\u672c \u00e9", L"", L"", L""},
      {"brackets", L"Games [PC]", L"", L"", L""},
      {"hash and braces", L"#1 {x}", L"", L"", L""},
      {"dollar", L"$HOME", L"", L"", L""},
      {"dollar outside the workspace", L"a$b", L"", L"", L"", false},
      // cmd.exe replaces %PATH% in the commands Ninja runs. Wine's cmd.exe
      // (unlike Windows') also expands "%" in a variable's value a second
      // time, which the build script's saved TEMP would meet.
      {"percent", L"100% done %PATH%", L"", L"", L"", false},
      {"percent signs", L"50% or 100% done", L"", L"", L"", false},
      // The game's post-build copy leaves some paths bare for cmd.exe.
      {"cmd.exe characters", L"wow! a^b & (c)", L"", L"", L""},
      {"cmd.exe characters outside the workspace", L"a^b & c", L"", L"", L"", false},
      {"cmd.exe characters that keep their meaning", L"wow! (c)", L"", L"", L""},
      {"apostrophe", L"it's mine", L"", L"", L""},
      {"semicolon", L"a;b", L"", L"", L""},
      {"semicolon outside the workspace", L"c;d", L"", L"", L"", false},
      {"longer than MAX_PATH", long_name, L"", L"", L"", false},
      // A folder the OEM code page cannot hold reaches the build script through
      // the environment: here "’" and "%" are tried in separate folders.
      {"all at once", L"Zo\u00eb's games [100%]", L"", L"", L"", false},
      {"all at once, typographic", L"Zo\u00eb\u2019s games [100]", L"", L"", L""},
      {"all at once, relative", L"Zo\u00eb\u2019s games, relative", L"", L"mydata", L"game.iso"},
  };
  const fs::path fake_game = BinaryDirectory() / L"fake_game.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = temp_.path() / c.folder;
    const fs::path cwd = c.cwd.empty() ? base : base / c.cwd;
    fs::create_directories(cwd);
    const fs::path data =
        c.data_arg.empty() ? base / L"data" : fs::weakly_canonical(cwd / c.data_arg);
    const fs::path game =
        c.game_arg.empty() ? base / L"game.iso" : fs::weakly_canonical(cwd / c.game_arg);
    const fs::path sdk = base / L"sdk";
    const fs::path temp = c.temp_inside ? base / L"temp" : tmp_;
    const fs::path workspace = temp / L"brackenmoore_build_src";
    fs::create_directories(temp);
    env_.Set(L"TEMP", temp.native());
    env_.Set(L"TMP", temp.native());
    ASSERT_TRUE(fs::copy_file(image_, game, fs::copy_options::overwrite_existing));
    MakeSdk(sdk);
    PlaceToolchain(data / L"cache" / L"tools", /*portable=*/true);
    PlaceTar();
    CompilerRun compiler;
    compiler.game_exe = fake_game;
    SetCompiler(compiler);

    const std::wstring data_arg = c.data_arg.empty() ? data.native() : c.data_arg;
    const std::wstring game_arg = c.game_arg.empty() ? game.native() : c.game_arg;
    const ProgramRun run = Prepare(
        {L"--prepare", L"--game", game_arg, L"--data", data_arg, L"--sdk", sdk.native()}, cwd);
    // What the program checks, in its order: the data folder's length (the
    // game must start from it), the workspace, the SDK, the tools folder.
    std::string refusal;
    if (data.native().size() > 236) {
      refusal = "The game cannot start from a data folder whose path is longer than 236 "
                "characters: " +
                Utf8(data) + ". Choose a shorter data folder.";
    }
    const auto check = [&refusal](const fs::path& folder, const wchar_t* unusable, size_t limit,
                                  const char* advice) {
      if (!refusal.empty()) return;
      if (const size_t at = folder.native().find_first_of(unusable); at != std::wstring::npos) {
        refusal = "CMake cannot build in a folder whose path contains '" +
                  std::string(1, static_cast<char>(folder.native()[at])) + "': " + Utf8(folder) +
                  ". " + advice;
      } else if (folder.native().find(L"%PATH%") != std::wstring::npos) {
        refusal = "CMake cannot build in a folder whose path contains '%PATH%': " + Utf8(folder) +
                  ". " + advice;
      } else if (limit != 0 && folder.native().size() > limit) {
        refusal = "Ninja cannot build in a folder whose path is longer than " +
                  std::to_string(limit) + " characters: " + Utf8(folder) + ". " + advice;
      }
    };
    check(workspace, L";&^$", kMaxWorkspaceLength, "Choose another temporary folder (TEMP).");
    check(sdk, L";&^$", kMaxSdkFolderLength, "Choose another SDK folder.");
    check(data / L"cache" / L"tools", L";&^", 0, "Choose another data folder.");
    if (!refusal.empty()) {
      // Refused before any tool ran or anything was installed.
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.std_err, refusal + "\n");
      EXPECT_EQ(ToolCallCounts(), std::vector<size_t>(4, 0));
      EXPECT_FALSE(Exists(workspace));
      std::error_code ec;
      fs::remove_all(base, ec);
      continue;
    }
    ASSERT_EQ(run.exit_code, 0) << run.std_out << run.std_err;
    EXPECT_EQ(run.std_err, "");
    // CMake configured the workspace against this SDK.
    const std::vector<std::string> configured = ConfigureLines(sdk, workspace);
    for (const std::string& line : {configured[0], configured[3]}) {
      EXPECT_NE(run.std_out.find("\n" + line + "\n"), std::string::npos) << line;
    }
    EXPECT_EQ(LinkCalls().size(), 1u);

    const std::optional<config::UserConfig> config = config::LoadUserConfig(data / L"config.toml");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->source_path, fs::path(game.generic_wstring()));
    EXPECT_EQ(config->data_dir, fs::path((data / L"game_data").generic_wstring()));
    EXPECT_EQ(assets::ComputeFileSha256(data / L"game_data" / L"default.xex"), xex_sha256_);
    EXPECT_EQ(ReadText(data / L"build" / L"corvane_runtime.dll"), kBuiltDll);

    // A second run finds the game built.
    const ProgramRun again = Prepare(
        {L"--prepare", L"--game", game_arg, L"--data", data_arg, L"--sdk", sdk.native()}, cwd);
    EXPECT_EQ(again.exit_code, 0) << again.std_err;
    EXPECT_NE(again.std_out.find("progress 1.00 Already built"), std::string::npos)
        << again.std_out;

    const ProgramRun play =
        Prepare({L"--play", L"--data", data_arg, L"--game", game_arg, L"--fullscreen"}, cwd);
    EXPECT_EQ(play.exit_code, 0) << play.std_err;
    std::ifstream record_file(data / L"build" / L"launch_record.txt", std::ios::binary);
    std::string command_line;
    std::string working_folder;
    std::getline(record_file, command_line);
    std::getline(record_file, working_folder);
    const std::string exe = Utf8(data / L"build" / L"brackenmoore.exe");
    const auto quoted = [](const std::string& text) {
      return text.find(' ') == std::string::npos ? text : "\"" + text + "\"";
    };
    EXPECT_EQ(command_line, quoted(exe) + " --data " + quoted(Utf8(data)) + " --config " +
                                quoted(Utf8(data / L"config.toml")) + " --game-path " +
                                quoted(Utf8(game)) + " --no-wizard --fullscreen");
    EXPECT_EQ(working_folder, Utf8(data / L"build"));
    std::error_code ec;
    fs::remove_all(base, ec);
  }
}

// The build's input and the game's default.xex are the entry validation
// hashed, though the disc holds another root entry of that name.
TEST_F(PrepareModeTest, TheValidatedDefaultXexIsTheOneBuilt) {
  PlaceEverything();
  std::vector<fixtures::ImageItem> items = game_items_;
  items.push_back({"DEFAULT.XEX", false, "MZEVIL" + std::string(7996, 'e'), 0});
  const fs::path image = temp_.path() / L"two xex.iso";
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(image, items));
  const assets::ValidationReport report = assets::ValidateGameSource(image);
  ASSERT_TRUE(report.valid);  // the real one comes first in walk order
  // The compiler keeps the code generator's input while it compiles the
  // generated image.
  const fs::path seen = temp_.path() / L"codegen input seen by the build.xex";
  ToolScenario compiler = DetectedCompiler();
  compiler.When("corvane_image.cpp.obj -c")
      .Copy(workspace_ / L"local_game_data" / L"default.xex", seen)
      .WriteOutput("stand-in object");
  compiler.Otherwise().WriteOutput("MZ built game");
  ASSERT_TRUE(SetToolScenario(clang_, compiler));

  const ProgramRun run = Prepare({L"--prepare", L"--game", image.native(), L"--data",
                                  data_.native(), L"--sdk", sdk_.native()});
  ASSERT_EQ(run.exit_code, 0) << run.std_err;
  EXPECT_EQ(assets::ComputeFileSha256(seen), report.xex_sha256);
  EXPECT_EQ(assets::ComputeFileSha256(GameDataXex()), report.xex_sha256);
  EXPECT_EQ(ReadText(Stamp()), "sources=" + std::string(SourcesFingerprint()) + "\nxex=" +
                                   report.xex_sha256 + "\n" +
                                   GoodStamp().substr(StampHead().size()));
}

constexpr char kAnotherRunIsWorking[] =
    "Another BrackenmooreRecomp Setup run is working; wait until it has finished and try again.";

// Two runs at once: the second refuses at once, before any tool runs, and the
// first builds and stamps its own game. Runs of one user share temporary
// files, tools and the SDK cache, so a second one refuses whatever its data
// folder; a run with an application folder of its own that shares the
// temporary folder still meets the workspace lock.
TEST_F(PrepareModeTest, ASecondRunAtTheSameTimeRefuses) {
  PlaceEverything();
  ToolScenario slow_link = DetectedCompiler();
  slow_link.When("-o Release\\brackenmoore.exe").Wait(5000).WriteOutput(kBuiltGame);
  slow_link.Otherwise().WriteOutput("stand-in object");
  ASSERT_TRUE(SetToolScenario(clang_, slow_link));

  const struct {
    const char* name;
    bool own_app_data;
    std::string refusal;
  } cases[] = {
      {"the same user, another data folder", false, kAnotherRunIsWorking},
      {"another application folder, the same temporary folder", true,
       "Another BrackenmooreRecomp Setup run is building in " + Utf8(workspace_) +
           "; wait until it has finished and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Stamp());
    const size_t links_before = LinkCalls().size();
    const size_t downloads_before = ReadToolCalls(powershell_).size();
    ProgramRun first;
    std::thread first_run([&] { first = PrepareImage(); });
    // The first run is building once it links.
    for (int i = 0; i < 300 && LinkCalls().size() == links_before; ++i) Sleep(100);
    ASSERT_EQ(LinkCalls().size(), links_before + 1);

    const fs::path other_data = temp_.path() / L"other data";
    const std::optional<std::wstring> app_data = ReadEnvironmentVariable(L"LOCALAPPDATA");
    if (c.own_app_data) env_.Set(L"LOCALAPPDATA", (temp_.path() / L"other app data").native());
    const ProgramRun second = Prepare({L"--prepare", L"--game", MakeGameFolder().native(),
                                       L"--data", other_data.native(), L"--sdk", sdk_.native()});
    env_.Set(L"LOCALAPPDATA", *app_data);
    first_run.join();
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.std_err, c.refusal + "\n");
    EXPECT_FALSE(Exists(other_data / L"build"));
    EXPECT_EQ(LinkCalls().size(), links_before + 1);
    EXPECT_EQ(ReadToolCalls(powershell_).size(), downloads_before);

    EXPECT_EQ(first.exit_code, 0) << first.std_err;
    EXPECT_EQ(ReadText(Stamp()), GoodStamp());
    EXPECT_EQ(ReadText(data_ / L"build" / L"brackenmoore.exe"), kBuiltGame);
  }
}

// --prepare keeps everything in its data folder: an application folder that
// cannot be made (%LOCALAPPDATA% read-only, or a file in its place) stops
// neither a build nor the refresh of a built game, and the run lock still
// keeps a second run out.
TEST_F(PrepareModeTest, AnApplicationFolderThatCannotBeMadeStopsNothing) {
  PlaceEverything();
  const fs::path a_file = temp_.path() / L"a file";
  WriteText(a_file, "not a folder");
  env_.Set(L"LOCALAPPDATA", (a_file / L"local app data").native());
  for (const char* run_name : {"build", "refresh"}) {
    SCOPED_TRACE(run_name);
    const ProgramRun run = PrepareImage();
    EXPECT_EQ(run.exit_code, 0) << run.std_err;
    EXPECT_EQ(run.std_err, "");
    EXPECT_EQ(ReadText(Stamp()), GoodStamp());
  }

  RunLock held;
  std::string error;
  ASSERT_TRUE(LockSetupRun(held, error)) << error;
  const ProgramRun refused = PrepareImage();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.std_err, std::string(kAnotherRunIsWorking) + "\n");
}

// A data folder that cannot take files stops the run right after validation,
// naming the folder, before any tool runs.
TEST_F(PrepareModeTest, AnUnwritableDataFolderStopsBeforeAnyToolRuns) {
  PlaceEverything();
  env_.Unset(L"RECOMPLAUNCHER_DATA");
  const fs::path a_file = temp_.path() / L"a file";
  WriteText(a_file, "not a folder");
  const fs::path read_only_data = temp_.path() / L"read-only data";
  const fixtures::ReadOnlyFolder read_only_data_lock(read_only_data);
  const fixtures::ReadOnlyFolder read_only_program_lock(program_.parent_path());
  const struct {
    const char* name;
    const fixtures::ReadOnlyFolder* read_only;  // the case needs it
    std::vector<std::wstring> data_args;
    fs::path folder;
    DWORD system_error;
  } cases[] = {
      {"a file in place of the data folder",
       nullptr,
       {L"--data", a_file.native()},
       a_file,
       ERROR_ALREADY_EXISTS},
      {"a data folder inside a file",
       nullptr,
       {L"--data", (a_file / L"data").native()},
       a_file / L"data",
       ERROR_ALREADY_EXISTS},
      {"a read-only data folder",
       &read_only_data_lock,
       {L"--data", read_only_data.native()},
       read_only_data,
       ERROR_ACCESS_DENIED},
      {"a read-only program folder and the default data folder",
       &read_only_program_lock,
       {},
       program_.parent_path() / L"recompdata",
       ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read_only != nullptr && !c.read_only->available()) {
      std::printf("note: case \"%s\" not run: no folder here is read-only for this user\n", c.name);
      continue;
    }
    std::vector<std::wstring> args = {L"--prepare", L"--game", image_.native(), L"--sdk",
                                      sdk_.native()};
    args.insert(args.end(), c.data_args.begin(), c.data_args.end());
    const ProgramRun run = Prepare(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.std_out, std::string(kValidating) + "\n");
    // After the line that says the setup log cannot be written there either.
    const std::string refusal =
        "Cannot write to " + Utf8(c.folder) + ": " + SystemErrorMessage(c.system_error) + "\n";
    ASSERT_GE(run.std_err.size(), refusal.size()) << run.std_err;
    EXPECT_EQ(run.std_err.substr(run.std_err.size() - refusal.size()), refusal) << run.std_err;
    EXPECT_EQ(ToolCallCounts(), std::vector<size_t>(4, 0));
    EXPECT_FALSE(Exists(workspace_));
  }
}

// Setup ended while a download was unpacking leaves a folder that holds the
// program but not the mark of a finished unpack; the next run removes it,
// says so, installs again and builds. Portable Ninja in the tools folder
// first, then the SDK in the cache.
TEST_F(PrepareModeTest, AnUnpackThatWasStoppedIsRedoneByTheNextRun) {
  const fs::path tools = data_ / L"cache" / L"tools";
  const fs::path ninja_dir = tools / L"ninja";
  const fs::path cache = data_ / L"cache" / L"corvane-sdk";
  const fs::path cached_root = cache / L"corvane-sdk-0.12.0";
  PlaceToolchain(tools, /*portable=*/true);
  PlaceTar();
  fs::remove_all(ninja_dir);
  const fs::path released_ninja = temp_.path() / L"released ninja";
  ASSERT_TRUE(PlaceRealNinja(released_ninja));
  const fs::path released_sdk = temp_.path() / L"released sdk";
  MakeSdk(released_sdk);

  const ToolScenario stopped_ninja = ToolScenario()
                                         .When("brackenmoore_install_ninja.ps1")
                                         .Write(ninja_dir / L"ninja.exe", "MZ half of ninja")
                                         .Wait(60000);
  ToolScenario finished_ninja;
  finished_ninja.When("brackenmoore_install_ninja.ps1")
      .Copy(released_ninja / L"ninja.exe", ninja_dir / L"ninja.exe");
  // The SDK's two files that make it look complete, then the rest.
  ToolScenario stopped_sdk = finished_ninja;
  stopped_sdk.When("brackenmoore_fetch_corvane.ps1");
  for (const fs::path& part : {fs::path(L"bin") / L"corvane.exe",
                               fs::path(L"lib") / L"cmake" / L"corvane" / L"corvaneConfig.cmake"}) {
    stopped_sdk.Copy(released_sdk / part, cached_root / part);
  }
  stopped_sdk.Wait(60000);
  ToolScenario finished_sdk;
  finished_sdk.When("brackenmoore_fetch_corvane.ps1");
  CopyTreeTo(finished_sdk, released_sdk, cached_root);

  // Without --sdk: the SDK comes from the cache.
  const std::vector<std::wstring> args = {L"--prepare", L"--game", image_.native(), L"--data",
                                          data_.native()};
  const auto stopped_run = [&](const fs::path& sign_of_work) {
    ProgramLaunch launch;
    launch.exe = program_;
    launch.args = args;
    launch.while_running = [&](HANDLE setup, DWORD) {
      for (int i = 0; i < 300 && !Exists(sign_of_work); ++i) Sleep(100);
      Sleep(200);
      TerminateProcess(setup, 9);
    };
    const ProgramRun run = RunProgram(launch);
    EXPECT_EQ(run.exit_code, 9);
    return run;
  };
  const std::string removed_ninja =
      "[TOOLS] Removing the unfinished portable ninja install left in " + Utf8(ninja_dir) + "...";
  const std::string removed_sdk =
      "[SDK] Removing the unfinished Corvane SDK download left in " + Utf8(cache) + "...";
  const auto has_line = [](const ProgramRun& run, const std::string& line) {
    return run.std_out.find("\n" + line + "\n") != std::string::npos;
  };

  ASSERT_TRUE(SetToolScenario(powershell_, stopped_ninja));
  stopped_run(ninja_dir / L"ninja.exe");
  ASSERT_TRUE(SetToolScenario(powershell_, stopped_sdk));
  const ProgramRun second =
      stopped_run(cached_root / L"lib" / L"cmake" / L"corvane" / L"corvaneConfig.cmake");
  EXPECT_TRUE(has_line(second, removed_ninja)) << second.std_out;
  ASSERT_TRUE(SetToolScenario(powershell_, finished_sdk));
  const ProgramRun last = Prepare(args);
  EXPECT_EQ(last.exit_code, 0) << last.std_out << last.std_err;

  // The second run redid Ninja (its output went with it); the last one only the SDK.
  EXPECT_FALSE(has_line(last, removed_ninja)) << last.std_out;
  EXPECT_TRUE(has_line(last, removed_sdk)) << last.std_out;
  const std::vector<ToolCall> calls = ReadToolCalls(powershell_);
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].command_line.find(i < 2 ? "brackenmoore_install_ninja.ps1"
                                               : "brackenmoore_fetch_corvane.ps1"),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(ReadText(ninja_dir / L"ninja.exe"), ReadText(released_ninja / L"ninja.exe"));
  EXPECT_TRUE(IsFile(ninja_dir / kUnpackFinishedMarker));
  EXPECT_TRUE(IsFile(cache / kUnpackFinishedMarker));
  EXPECT_NE(last.std_out.find("\n" + ConfigureLines(cached_root, workspace_)[0] + "\n"),
            std::string::npos)
      << last.std_out;
  EXPECT_EQ(ReadText(Stamp()), GoodStamp());
  EXPECT_EQ(ReadText(data_ / L"build" / L"brackenmoore.exe"), kBuiltGame);
}

// The workspace is deleted around every build: a data folder there is refused
// before anything is touched.
TEST_F(PrepareModeTest, ADataFolderInTheWorkspaceIsRefused) {
  PlaceEverything();
  const struct {
    const char* name;
    fs::path data;
  } cases[] = {{"the workspace", workspace_},
               {"inside it", workspace_ / L"data"},
               {"containing it", tmp_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(c.data / L"config.toml", "# the user's settings\n");
    WriteText(c.data / L"cache" / L"tools" / L"kept.txt", "tools");
    ExpectRefusedAsWorkspace(c.data);
    EXPECT_EQ(ReadText(c.data / L"config.toml"), "# the user's settings\n");
    EXPECT_TRUE(IsFile(c.data / L"cache" / L"tools" / L"kept.txt"));
  }
  EXPECT_EQ(ToolCallCounts(), std::vector<size_t>(4, 0));
}

// The same with the data folder, the workspace or TEMP spelled in short (8.3)
// form: the guard compares the folders, not their spellings.
TEST_F(PrepareModeTest, ADataFolderSpelledAnotherWayIsRefusedToo) {
  PlaceEverything();
  fs::create_directories(workspace_);
  const fs::path short_workspace = ShortForm(workspace_);
  const fs::path short_temp = ShortForm(tmp_);
  if (short_workspace == workspace_ || short_temp == tmp_) {
    GTEST_SKIP() << "this drive keeps no short names";
  }
  const struct {
    const char* name;
    fs::path temp;
    fs::path data;
  } cases[] = {
      {"the workspace in short form", tmp_, short_workspace},
      {"inside the workspace in short form", tmp_, short_workspace / L"data"},
      {"containing the workspace, in short form", tmp_, short_temp},
      {"the workspace in long form under a short TEMP", short_temp, workspace_},
      {"inside it in long form under a short TEMP", short_temp, workspace_ / L"data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set(L"TEMP", c.temp.native());
    env_.Set(L"TMP", c.temp.native());
    WriteText(c.data / L"config.toml", "# the user's settings\n");
    WriteText(c.data / L"build" / L"brackenmoore.exe", "MZ installed game");
    ExpectRefusedAsWorkspace(c.data);
    EXPECT_EQ(ReadText(c.data / L"config.toml"), "# the user's settings\n");
    EXPECT_EQ(ReadText(c.data / L"build" / L"brackenmoore.exe"), "MZ installed game");
  }
  EXPECT_EQ(ToolCallCounts(), std::vector<size_t>(4, 0));
}

// With a virus scanner holding every file just written (in the data folder,
// the workspace, TEMP and the tools' folders) a first build and a rebuild
// over the installed game both finish and leave nothing half-done behind.
TEST_F(PrepareModeTest, AScannerHoldingFreshFilesBreaksNothing) {
  PlaceEverything();
  // Except Ninja's own files (.ninja_log, .ninja_deps and their .recompact
  // copies): Ninja 1.12 stops with "Error writing to build log: Permission
  // denied" or "failed recompaction" when it cannot reopen or replace them at
  // once.
  ScannerDouble scanner({temp_.path()}, 300, {L".ninja_"});
  ASSERT_TRUE(scanner.running());
  for (const char* pass : {"first build", "rebuild over the installed game"}) {
    SCOPED_TRACE(pass);
    if (std::string(pass) != "first build") {
      // The scanner may still hold the stamp the first build wrote.
      const std::string stale = "sources=old\nxex=old\n";
      for (int i = 0; i < 100 && ReadText(Stamp()) != stale; ++i) {
        Sleep(50);
        WriteText(Stamp(), stale);
      }
      ASSERT_EQ(ReadText(Stamp()), stale);
    }
    const ProgramRun run = PrepareImage();
    EXPECT_EQ(run.exit_code, 0) << run.std_err;
    EXPECT_EQ(run.std_err, "");
    EXPECT_EQ(Lines(run.std_out).back(), "progress 1.00 Done");
    EXPECT_EQ(ReadText(data_ / L"build" / L"brackenmoore.exe"), kBuiltGame);
    EXPECT_EQ(ReadText(data_ / L"build" / L"corvane_runtime.dll"), kBuiltDll);
    EXPECT_EQ(ReadText(Stamp()), GoodStamp());
    EXPECT_EQ(assets::ComputeFileSha256(GameDataXex()), xex_sha256_);
    const std::optional<config::UserConfig> config =
        config::LoadUserConfig(data_ / L"config.toml");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->source_path, image_);
    EXPECT_EQ(config->data_dir, data_ / L"game_data");
    EXPECT_EQ(LeftoverFiles(data_), std::vector<std::string>{}) << "no .partial, no .tmp";
    EXPECT_FALSE(Exists(workspace_));
    EXPECT_EQ(LeftoverFiles(tmp_, true), std::vector<std::string>{});
  }
  // It did hold what the runs wrote.
  EXPECT_TRUE(scanner.WaitUntilHeld(data_ / L"build" / L"brackenmoore.exe", 0));
  EXPECT_TRUE(scanner.WaitUntilHeld(data_ / L"config.toml", 0));
  const std::vector<std::string> held = scanner.HeldFiles();
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const std::string& file) {
    return file.rfind(Utf8(workspace_), 0) == 0;
  }));
}

// Ending Setup from outside during a build ends the build tools with it.
TEST_F(PrepareModeTest, KillingSetupEndsTheBuildTools) {
  PlaceEverything();
  const fs::path went_on = temp_.path() / L"the build went on.txt";
  ToolScenario slow_link = DetectedCompiler();
  slow_link.When("-o Release\\brackenmoore.exe").Wait(6000).Write(went_on, "x");
  slow_link.Otherwise().WriteOutput("stand-in object");
  ASSERT_TRUE(SetToolScenario(clang_, slow_link));
  ProgramLaunch launch;
  launch.exe = program_;
  launch.args = {L"--prepare", L"--game", image_.native(), L"--data", data_.native(),
                 L"--sdk", sdk_.native()};
  launch.while_running = [&](HANDLE setup, DWORD) {
    for (int i = 0; i < 300 && LinkCalls().empty(); ++i) Sleep(100);
    TerminateProcess(setup, 9);
  };
  const ProgramRun run = RunProgram(launch);
  EXPECT_EQ(run.exit_code, 9);
  ASSERT_EQ(LinkCalls().size(), 1u);
  Sleep(8000);
  EXPECT_FALSE(Exists(went_on));

  // The next run starts over and finishes: nothing the killed one held stays in its way.
  SetCompiler({});
  const ProgramRun next = PrepareImage();
  EXPECT_EQ(next.exit_code, 0) << next.std_err;
  EXPECT_EQ(ReadText(Stamp()), GoodStamp());
  EXPECT_EQ(ReadText(data_ / L"build" / L"brackenmoore.exe"), kBuiltGame);
}

// On a real small drive: --prepare needs only default.xex, and says how much
// in the unit that fits.
TEST_F(PrepareModeTest, TooLittleFreeSpaceStopsBeforeAnyToolRuns) {
  fixtures::SmallDrive drive;
  BM_REQUIRE_SMALL_DRIVE(drive);
  const fs::path data = drive.folder() / L"data";
  // Tools the run would not find: it would install them, which counts too.
  PlaceToolchain(temp_.path() / L"tools elsewhere");
  PlaceTar();
  ASSERT_EQ(GameDataBytesNeeded(image_, data / L"game_data", true), 4096u);
  ASSERT_TRUE(drive.LeaveFree(4096));  // the page that the setup log takes

  const ProgramRun run = Prepare({L"--prepare", L"--game", image_.native(), L"--data",
                                  data.native(), L"--sdk", sdk_.native()});
  ASSERT_EQ(drive.FreeBytes(), 0u);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.std_out, std::string(kValidating) + "\n");
  EXPECT_EQ(run.std_err, "Not enough free space in " + Utf8(data / L"game_data") +
                             ": 4.0 KiB needed, 0 bytes free.\n");
  EXPECT_EQ(ToolCallCounts(), std::vector<size_t>(4, 0));
}

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// setup.log split at its headers: each run's header line and the lines
// that follow it, up to and with its outcome.
struct LoggedRun {
  std::string header;
  std::vector<std::string> lines;
};
std::vector<LoggedRun> LoggedRuns(const std::string& log) {
  std::vector<LoggedRun> runs;
  std::istringstream in(WithoutCarriageReturns(log));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("=== ", 0) == 0 && line.rfind("=== Outcome: ", 0) != 0) {
      runs.push_back({line, {}});
    } else if (runs.empty()) {
      runs.push_back({"<no header>", {line}});
    } else {
      runs.back().lines.push_back(line);
    }
  }
  return runs;
}

// Each run appends everything it printed, tagged with its stream, between a
// header and its outcome to <data>\setup.log.
TEST_F(PrepareModeTest, EachRunIsAppendedToTheSetupLog) {
  PlaceEverything();
  const ProgramRun good = PrepareImage();
  ASSERT_EQ(good.exit_code, 0);
  const ProgramRun rejected = Prepare({L"--prepare", L"--data", data_.native()});
  ASSERT_EQ(rejected.exit_code, 1);

  const std::vector<LoggedRun> runs = LoggedRuns(ReadText(data_ / L"setup.log"));
  const struct {
    const ProgramRun* run;
    std::string outcome;
  } expected[] = {
      {&good, "=== Outcome: success: exit code 0"},
      {&rejected,
       "=== Outcome: failure: exit code 1: wrong-input game No game source path configured."},
  };
  ASSERT_EQ(runs.size(), std::size(expected));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].header);
    EXPECT_NE(runs[i].header.find(" BrackenmooreRecomp Setup 0.1.0, sources " +
                                  std::string(SourcesFingerprint()) + ": "),
              std::string::npos);
    EXPECT_NE(runs[i].header.find("--prepare"), std::string::npos);
    std::vector<std::string> lines;
    for (const std::string& line : Lines(expected[i].run->std_out)) lines.push_back("stdout: " + line);
    for (const std::string& line : Lines(expected[i].run->std_err)) lines.push_back("stderr: " + line);
    lines.push_back(expected[i].outcome);
    EXPECT_EQ(runs[i].lines, lines);
  }
}

// A tool's output that is not UTF-8 (an OEM code page, say) goes to standard
// output byte for byte, and into the log as the window would show it, with
// U+FFFD for what is not UTF-8: the log stays UTF-8.
TEST_F(PrepareModeTest, TheSetupLogIsUtf8WhateverTheToolsPrint) {
  PlaceEverything();
  PlaceTar(ToolScenario().Out("x caf\xE9 \xC3\xBC \x81.txt\r\n"));
  const ProgramRun run = PrepareImage();
  ASSERT_EQ(run.exit_code, 0) << run.std_out << run.std_err;
  EXPECT_NE(run.std_out.find("\nx caf\xE9 \xC3\xBC \x81.txt\n"), std::string::npos) << run.std_out;

  const std::string log = ReadText(data_ / L"setup.log");
  EXPECT_TRUE(assets::IsValidUtf8(log));
  const std::vector<LoggedRun> runs = LoggedRuns(log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(std::find(runs[0].lines.begin(), runs[0].lines.end(),
                      "stdout: x caf\xEF\xBF\xBD \xC3\xBC \xEF\xBF\xBD.txt"),
            runs[0].lines.end());
}

TEST_F(PrepareModeTest, ALargeSetupLogIsRotatedAndAnUnwritableOneChangesNothing) {
  SeedBuiltGame(GoodStamp());
  const std::string old_log(kRunLogRotateBytes + 1, 'o');
  WriteText(data_ / L"setup.old.log", "older still");
  WriteText(data_ / L"setup.log", old_log);
  ProgramRun run = PrepareImage();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(ReadText(data_ / L"setup.old.log"), old_log);
  EXPECT_EQ(ReadText(data_ / L"setup.log").rfind("=== ", 0), 0u);

  // A log that cannot be written: the run goes on and says so once.
  fs::remove(data_ / L"setup.log");
  fs::create_directories(data_ / L"setup.log");
  run = PrepareImage();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.std_out, std::string(kValidating) + "\nprogress 1.00 Already built\n");
  EXPECT_EQ(run.std_err.rfind("Could not write the setup log " + Utf8(data_ / L"setup.log") + ": ",
                              0),
            0u)
      << run.std_err;
  EXPECT_EQ(std::count(run.std_err.begin(), run.std_err.end(), '\n'), 1);
}

// One failing step per case. Each starts after an earlier build that the
// current sources no longer match, with a workspace an interrupted run left.
enum class FailingStep {
  kRuntimeFilesOnSkipPath,
  kTools,
  kSdkDownload,
  kUnpacking,
  kXexFromImage,
  kXexFromFolder,
  kBuild,
  kLink,
  kInstall,
  kRuntimeFilesAfterBuild,
  kStamp,
};

struct FailureCase {
  const char* name;
  FailingStep step;
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class PrepareFailureTest : public PrepareModeTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PrepareFailureTest, WritesTheErrorLeavesNoStampAndExitsOne) {
  PlaceEverything();
  const std::string stale_stamp = "sources=old\nxex=" + xex_sha256_ + "\n";
  SeedBuiltGame(stale_stamp);
  WriteText(workspace_ / L"left.txt", "interrupted run");

  std::vector<std::wstring> args = {L"--prepare",   L"--game", image_.native(), L"--data",
                                    data_.native(), L"--sdk",  sdk_.native()};
  std::string last_stdout_line;
  std::string error_line;        // the whole standard error without its LF
  bool error_is_prefix = false;  // the rest is the system's message
  bool workspace_kept = false;
  // Set when the run may also end this way (on Windows rather than Wine).
  std::string other_last_stdout_line;
  std::string other_error_line;
  const fs::path codegen_dir = workspace_ / L"local_game_data";
  const fs::path config_path = data_ / L"config.toml";

  switch (GetParam().step) {
    case FailingStep::kRuntimeFilesOnSkipPath:
      SeedBuiltGame(GoodStamp());
      WriteText(config_path / L"in the way.txt", "x");
      last_stdout_line = kValidating;
      error_line = "Failed to write configuration file: " + Utf8(config_path);
      workspace_kept = true;
      break;
    case FailingStep::kTools:
      RemoveFixedInstallations();  // no Visual Studio
      ASSERT_TRUE(SetToolScenario(powershell_, ToolScenario().Exit(1603)));
      last_stdout_line = "[TOOLS] Downloading Visual Studio Build Tools bootstrapper...";
      error_line =
          "Automatic installation of Visual Studio Build Tools failed (exit code 1603). Install "
          "Desktop development with C++ manually or re-run Setup.";
      break;
    case FailingStep::kSdkDownload:
      args.resize(args.size() - 2);  // no --sdk
      ASSERT_TRUE(SetToolScenario(powershell_, ToolScenario().Exit(1)));
      last_stdout_line = "progress 0.10 Downloading Corvane SDK v0.12.0...";
      error_line =
          "Automatic Corvane SDK download failed (exit code 1). Check your internet connection or "
          "select an existing Corvane SDK folder.";
      break;
    case FailingStep::kUnpacking:
      ASSERT_TRUE(InstallToolDouble(tar_, ToolScenario().Exit(2)));
      ASSERT_TRUE(SetToolScenario(powershell_, ToolScenario().Exit(1)));
      last_stdout_line =
          "[SETUP] tar.exe extraction failed (exit code 2); falling back to PowerShell "
          "Expand-Archive...";
      error_line = "Failed to extract embedded Clean-Room build sources (exit code 1).";
      break;
    case FailingStep::kXexFromImage:
      PlaceTar(ToolScenario().Write(codegen_dir, "a file in the way"));
      last_stdout_line = "progress 0.20 Extracting default.xex for Corvane codegen...";
      error_line = "Failed to extract default.xex: Failed to create extraction directory " +
                   Utf8(codegen_dir) + ": ";
      error_is_prefix = true;
      break;
    case FailingStep::kXexFromFolder:
      args[2] = MakeGameFolder().native();
      PlaceTar(ToolScenario().Write(codegen_dir, "a file in the way"));
      last_stdout_line = "progress 0.20 Extracting default.xex for Corvane codegen...";
      error_line = "Failed to copy default.xex for codegen: ";
      error_is_prefix = true;
      break;
    case FailingStep::kBuild: {
      CompilerRun compile_error;
      compile_error.failing_source = "timing_hooks.cpp";
      SetCompiler(compile_error);
      last_stdout_line = "ninja: build stopped: subcommand failed.";
      error_line = "Build failed with exit code 1.";
      break;
    }
    case FailingStep::kLink: {
      CompilerRun failing_link;
      failing_link.link_fails = true;
      SetCompiler(failing_link);
      // Wine's cmd.exe runs what follows the failed link in Ninja's link
      // rule and exits with its code: Ninja reads success, and only the
      // missing game shows the failure. Windows stops the build itself.
      last_stdout_line = "progress 0.92 Installing recompiled binary...";
      error_line =
          "Build succeeded, but brackenmoore.exe was not found in: " + Utf8(ReleaseDir(workspace_));
      other_last_stdout_line = "ninja: build stopped: subcommand failed.";
      other_error_line = "Build failed with exit code 1.";
      break;
    }
    case FailingStep::kInstall: {
      CompilerRun no_game;
      no_game.links_game = false;
      SetCompiler(no_game);
      last_stdout_line = "progress 0.92 Installing recompiled binary...";
      error_line =
          "Build succeeded, but brackenmoore.exe was not found in: " + Utf8(ReleaseDir(workspace_));
      break;
    }
    case FailingStep::kRuntimeFilesAfterBuild:
      WriteText(config_path / L"in the way.txt", "x");
      last_stdout_line = "progress 0.92 Installing recompiled binary...";
      error_line = "Failed to write configuration file: " + Utf8(config_path);
      break;
    case FailingStep::kStamp:
      std::filesystem::remove(Stamp());
      WriteText(Stamp() / L"in the way.txt", "x");
      last_stdout_line = "progress 0.92 Installing recompiled binary...";
      error_line = "Failed to write build version stamp: " + Utf8(Stamp());
      break;
  }

  const ProgramRun run = Prepare(args);
  EXPECT_EQ(run.exit_code, 1);
  if (!other_error_line.empty() && run.std_err == other_error_line + "\n") {
    last_stdout_line = other_last_stdout_line;
    error_line = other_error_line;
  }
  const std::vector<std::string> lines = Lines(run.std_out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), kValidating);
  EXPECT_EQ(lines.back(), last_stdout_line);
  ASSERT_FALSE(run.std_err.empty());
  EXPECT_EQ(run.std_err.find('\n'), run.std_err.size() - 1) << run.std_err;
  EXPECT_EQ(run.std_err.find('\r'), std::string::npos) << run.std_err;
  if (error_is_prefix) {
    EXPECT_EQ(run.std_err.rfind(error_line, 0), 0u) << run.std_err;
    EXPECT_GT(run.std_err.size(), error_line.size() + 1) << "no system message";
  } else {
    EXPECT_EQ(run.std_err, error_line + "\n");
  }

  if (GetParam().step == FailingStep::kRuntimeFilesOnSkipPath) {
    EXPECT_EQ(ReadText(Stamp()), GoodStamp());
  } else {
    EXPECT_FALSE(IsFile(Stamp()));
  }
  EXPECT_EQ(Exists(workspace_), workspace_kept);
  // The new game is installed only by a build that made one.
  const bool installed = GetParam().step == FailingStep::kRuntimeFilesAfterBuild ||
                         GetParam().step == FailingStep::kStamp;
  EXPECT_EQ(ReadText(data_ / L"build" / L"brackenmoore.exe"),
            installed ? kBuiltGame : "MZ earlier game");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PrepareFailureTest,
    ::testing::Values(FailureCase{"RuntimeFilesOnSkipPath", FailingStep::kRuntimeFilesOnSkipPath},
                      FailureCase{"Tools", FailingStep::kTools},
                      FailureCase{"SdkDownload", FailingStep::kSdkDownload},
                      FailureCase{"Unpacking", FailingStep::kUnpacking},
                      FailureCase{"XexFromImage", FailingStep::kXexFromImage},
                      FailureCase{"XexFromFolder", FailingStep::kXexFromFolder},
                      FailureCase{"Build", FailingStep::kBuild},
                      FailureCase{"Link", FailingStep::kLink},
                      FailureCase{"Install", FailingStep::kInstall},
                      FailureCase{"RuntimeFilesAfterBuild", FailingStep::kRuntimeFilesAfterBuild},
                      FailureCase{"Stamp", FailingStep::kStamp}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brackenmoore
