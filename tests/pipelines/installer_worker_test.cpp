// The window's build job on its own thread, reporting to a stand-in window
// on the test's thread. The outside tools are stand-ins; cmd.exe and the
// build's batch script are real.

#include "pipelines/installer_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "app/program_runner.h"
#include "app/temp_folder.h"
#include "assets/asset_manager.h"
#include "assets/byte_size.h"
#include "assets/xdvdfs.h"
#include "config/user_config.h"
#include "doubles/scanner_double_runner.h"
#include "fixtures/read_only_folder.h"
#include "fixtures/small_drive.h"
#include "fixtures/xdvdfs_image_builder.h"
#include "game_build/cmake_build.h"
#include "game_build/embedded_sources.h"
#include "pipelines/disk_space.h"
#include "pipelines/pipeline_world.h"
#include "pipelines/recording_window.h"
#include "platform/locations.h"
#include "platform/system_error_text.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

constexpr char kTip[] =
    "\n\nTip: Press [F2] in-game at any time to open the Settings menu (60 FPS, 720p-5K "
    "resolution multiplier, and language).";

class InstallerWorkerTest : public PipelineWorld {
 protected:
  void SetUp() override {
    PipelineWorld::SetUp();
    if (IsSkipped()) return;
    install_ = temp_.path() / L"install dir";
    workspace_ = install_ / L"build_src";
    PlaceToolchain(ToolsDirectory());
    PlaceTar();
  }

  BuildJobConfig Job() const {
    BuildJobConfig job;
    job.game_path = image_;
    job.sdk_path = sdk_;
    job.install_dir = install_;
    job.language = config::GameLanguage::kGerman;
    job.resolution_scale = 2;
    job.create_shortcut = false;
    return job;
  }

  // Starts the worker thread against a stand-in window, pumps until the final
  // message and returns everything the window received.
  std::vector<std::string> RunWorker(BuildJobConfig job) {
    RecordingWindow window;
    EXPECT_NE(window.handle(), nullptr);
    HANDLE thread = nullptr;
    if (!StartInstallerWorker(window.handle(), std::move(job), thread)) {
      ADD_FAILURE() << "worker thread not started";
      return {};
    }
    EXPECT_TRUE(window.PumpUntilDone(120000));
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    window.Pump();  // anything posted after the final message shows up now
    EXPECT_EQ(window.done_count, 1);
    EXPECT_EQ(window.lines.empty() ? "" : window.lines.back().substr(0, 5), "done ");
    return window.lines;
  }

  // Everything the window received, a line each, for a failure's message:
  // a failed build shows its own output.
  static std::string Reports(const std::vector<std::string>& lines) {
    std::string reports;
    for (const std::string& line : lines) reports += line + "\n";
    return reports;
  }

  fs::path install_;
  fs::path workspace_;
};

TEST_F(InstallerWorkerTest, FullRunPostsEveryStepInOrder) {
  // The job's settings replace those of an earlier configuration that the
  // window shows; frame rate and aspect ratio, set in the game, stay.
  config::UserConfig earlier;
  earlier.fps_mode = config::FpsMode::k60Fps;
  earlier.aspect_ratio = config::AspectRatioMode::kAuto;
  ASSERT_TRUE(config::SaveUserConfig(install_ / L"config.toml", earlier));
  // default.xex copies of the same size left by a run with another image:
  // extraction alone would keep them.
  std::string other_xex = xex_;
  other_xex[100] = static_cast<char>(other_xex[100] ^ 0x5a);
  WriteText(install_ / L"game_data" / L"default.xex", other_xex);
  WriteText(workspace_ / L"local_game_data" / L"default.xex", other_xex);

  const std::vector<std::string> lines = RunWorker(Job());
  // Ninja's steps and the bar and status they move are checked apart from
  // the other reports: parallel compiles finish in any order.
  const std::regex step_line(R"(^log \[(\d+)/(\d+)\] .+$)");
  const std::regex compiling_line(R"(^status Compiling \[(\d+)/(\d+)\]\.\.\.$)");
  const std::regex cmake_time(R"( \(\d+\.\d+s\)$)");
  std::vector<std::string> others;
  std::vector<int> step_numbers;
  std::vector<std::pair<int, int>> compiling;  // percentage, step
  int total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_match(lines[i], match, step_line) && match[1] != "0") {
      step_numbers.push_back(std::stoi(match[1]));
      total = std::stoi(match[2]);
    } else if (i + 1 < lines.size() && lines[i].rfind("progress ", 0) == 0 &&
               std::regex_match(lines[i + 1], match, compiling_line)) {
      compiling.emplace_back(std::stoi(lines[i].substr(9)), std::stoi(match[1]));
      ++i;
    } else {
      others.push_back(std::regex_replace(lines[i], cmake_time, ""));
    }
  }
  const std::string jobs = std::to_string(BuildJobCount(std::thread::hardware_concurrency()));
  std::vector<std::string> expected = {
      "progress 2",
      "log === BrackenmooreRecomp Clean-Room Setup & Builder ===",
      "log Setup log: " + Utf8(install_ / L"setup.log"),
      "status Validating Brackenmoore game files (XDVDFS / SHA-256)...",
      "log Game files validated: " + Utf8(image_),
      "log   default.xex SHA-256: " + xex_sha256_ + " (unrecognized region)",
      "log   CookedXenon: 100 packages, Movies: 1 Bink videos",
      "status Unpacking embedded Clean-Room build sources...",
      "log Standalone mode: unpacking Clean-Room sources to " + Utf8(workspace_),
      "status Checking local build toolchain...",
      "log Toolchain OK: VS Build Tools, Clang++, CMake, and Ninja detected.",
      "progress 8",
      "log Using local Corvane SDK: " + Utf8(sdk_),
      "progress 14",
      "status Extracting default.xex locally for Corvane codegen...",
      "log Extracted default.xex locally to: " + Utf8(workspace_ / L"local_game_data"),
      "progress 18",
      "progress 22",
      "status Configuring CMake & recompiling Brackenmoore (approx. 3-5 min)...",
      "log [SETUP] Configuring CMake preset win-amd64...",
  };
  for (const std::string& line : ConfigureLines(sdk_, workspace_)) expected.push_back("log " + line);
  for (const std::string& line : {
           "log [SETUP] Building Release brackenmoore.exe (jobs=" + jobs + ")...",
           std::string("log [0/2] Re-checking globbed directories..."),
           std::string("progress 90"),
           std::string("status Installing brackenmoore.exe and runtime DLLs..."),
           "log Installed executable & runtime DLLs to: " + Utf8(install_),
           std::string("progress 94"),
           std::string("status Preparing direct ISO mount folder..."),
           "log Configuration saved: " + Utf8(install_ / L"config.toml"),
           "log Added BrackenmooreRecomp to Apps & Features (remove it there, or run " +
               Utf8(install_ / L"BrackenmooreRecompSetup.exe") + " --remove --data \"" +
               Utf8(install_) + "\").",
           std::string("progress 100"),
           std::string("status Done! BrackenmooreRecomp has been built and installed."),
           "done 1 Installation complete!\n\nInstalled to: " + Utf8(install_) + kTip,
       }) {
    expected.push_back(line);
  }
  EXPECT_EQ(others, expected);
  // Every step once, in order; the bar moves forward only and ends at 90.
  ASSERT_GE(step_numbers.size(), 10u);
  for (size_t i = 0; i < step_numbers.size(); ++i) EXPECT_EQ(step_numbers[i], int(i) + 1);
  ASSERT_FALSE(compiling.empty());
  for (size_t i = 1; i < compiling.size(); ++i) {
    EXPECT_GE(compiling[i].first, compiling[i - 1].first);
    EXPECT_GT(compiling[i].second, compiling[i - 1].second);
  }
  EXPECT_EQ(compiling.back(), std::make_pair(90, total));

  EXPECT_EQ(InstalledGameExecutable(), install_ / L"brackenmoore.exe");
  EXPECT_EQ(ReadText(install_ / L"brackenmoore.exe"), kBuiltGame);
  EXPECT_EQ(ReadText(install_ / L"corvane_runtime.dll"), kBuiltDll);
  EXPECT_FALSE(Exists(install_ / L"build_version.txt"));
  // Direct mount: the image's default.xex and nothing else.
  EXPECT_EQ(assets::ComputeFileSha256(install_ / L"game_data" / L"default.xex"), xex_sha256_);
  EXPECT_FALSE(Exists(install_ / L"game_data" / L"BrackenmooreGame"));
  // The workspace stays for the next run.
  EXPECT_TRUE(IsFile(workspace_ / L"brackenmoore_manifest.toml"));
  EXPECT_EQ(assets::ComputeFileSha256(workspace_ / L"local_game_data" / L"default.xex"),
            xex_sha256_);

  const std::optional<config::UserConfig> config =
      config::LoadUserConfig(install_ / L"config.toml");
  ASSERT_TRUE(config.has_value());
  config::UserConfig expected_config;
  expected_config.source_path = image_;
  expected_config.data_dir = install_ / L"game_data";
  expected_config.mount_mode = config::MountMode::kDiscImage;
  expected_config.language = config::GameLanguage::kGerman;
  expected_config.resolution_scale = 2;
  expected_config.fps_mode = config::FpsMode::k60Fps;
  expected_config.aspect_ratio = config::AspectRatioMode::kAuto;
  EXPECT_EQ(*config, expected_config);
  // The program's own file needs no copy.
  EXPECT_FALSE(Exists(install_ / L"config.toml.bak"));
}

// With a virus scanner holding every file just written (the install folder
// with the workspace in it, TEMP, the tools), a first build and a rebuild
// over the installed game both finish and leave nothing half-done behind.
TEST_F(InstallerWorkerTest, AScannerHoldingFreshFilesBreaksNothing) {
  // Ninja's own files (.ninja_log, .ninja_deps and their .recompact copies)
  // are left alone: Ninja 1.12 stops when it cannot reopen or replace them at
  // once ("Error writing to build log", "failed recompaction").
  ScannerDouble scanner({temp_.path()}, 300, {L".ninja_"});
  ASSERT_TRUE(scanner.running());
  for (const char* pass : {"first build", "rebuild over the installed game"}) {
    SCOPED_TRACE(pass);
    const std::vector<std::string> lines = RunWorker(Job());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(0, 7), "done 1 ") << Reports(lines);
    EXPECT_EQ(ReadText(install_ / L"brackenmoore.exe"), kBuiltGame);
    EXPECT_EQ(ReadText(install_ / L"corvane_runtime.dll"), kBuiltDll);
    EXPECT_EQ(assets::ComputeFileSha256(install_ / L"game_data" / L"default.xex"), xex_sha256_);
    const std::optional<config::UserConfig> config =
        config::LoadUserConfig(install_ / L"config.toml");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->source_path, image_);
    EXPECT_EQ(config->data_dir, install_ / L"game_data");
    EXPECT_EQ(config->language, config::GameLanguage::kGerman);
    EXPECT_EQ(config->resolution_scale, 2);
    // The workspace stays for the next build; CMake keeps files of its own there.
    std::vector<std::string> leftovers = LeftoverFiles(install_);
    leftovers.erase(std::remove_if(leftovers.begin(), leftovers.end(),
                                   [&](const std::string& file) {
                                     return file.rfind(Utf8(workspace_ / L"out"), 0) == 0;
                                   }),
                    leftovers.end());
    EXPECT_EQ(leftovers, std::vector<std::string>{}) << "no .partial, no .tmp";
    EXPECT_EQ(LeftoverFiles(tmp_, true), std::vector<std::string>{});
  }
  EXPECT_TRUE(scanner.WaitUntilHeld(install_ / L"brackenmoore.exe", 0));
  EXPECT_TRUE(scanner.WaitUntilHeld(install_ / L"config.toml", 0));
}

// The game comes first: wrong files stop the job before any tool is
// installed, downloaded or unpacked.
TEST_F(InstallerWorkerTest, InvalidGameFilesEndTheRunBeforeAnyToolWork) {
  const fs::path broken = temp_.path() / L"broken.iso";
  fixtures::GameTreeOptions too_little;
  too_little.packages = 5;
  too_little.localization_files = 0;
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(broken, fixtures::GameTreeItems(too_little)));
  const std::vector<std::string> errors = assets::ValidateGameSource(broken).errors;
  ASSERT_EQ(errors.size(), 2u);
  BuildJobConfig job = Job();
  job.game_path = broken;
  // No SDK anywhere: a run that went on would download it.
  job.sdk_path.clear();
  const std::vector<size_t> calls_before = ToolCallCounts();

  const std::vector<std::string> lines = RunWorker(job);
  const std::string text =
      "The selected game files are invalid:\n  - " + errors[0] + "\n  - " + errors[1] +
      "\nChoose your own Brackenmoore disc image with ISO... or the folder extracted from it with "
      "Folder..., then click Install & Build again.\n";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"status Validating Brackenmoore game files (XDVDFS / "
                                      "SHA-256)...",
                                      "log " + text, "done 0 " + text}));
  EXPECT_EQ(ToolCallCounts(), calls_before);
  EXPECT_FALSE(Exists(workspace_));
  EXPECT_FALSE(Exists(SdkCacheDirectory()));
  EXPECT_FALSE(Exists(install_ / L"config.toml"));
}

TEST_F(InstallerWorkerTest, ImageInExtractModeGetsTheWholeTreeWithoutTheSystemUpdate) {
  BuildJobConfig job = Job();
  job.mount_mode = config::MountMode::kExtract;
  const std::vector<std::string> lines = RunWorker(job);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 7), "done 1 ") << Reports(lines);
  // While the tree is extracted, the status line counts files and bytes and
  // the bar goes from 94 to 99: at the start, at most ten times a second
  // between, and at the end.
  const auto extracting =
      std::find(lines.begin(), lines.end(), "status Extracting full game files (~6.7 GiB)...");
  ASSERT_NE(extracting, lines.end());
  EXPECT_EQ(*(extracting - 1), "progress 94");
  const auto saved = std::find(extracting, lines.end(),
                               "log Configuration saved: " + Utf8(install_ / L"config.toml"));
  ASSERT_NE(saved, lines.end());
  const std::vector<std::string> counting(extracting + 1, saved);
  const std::string files = std::to_string(game_items_.size() - 1);  // not the system update
  ASSERT_GE(counting.size(), 4u);
  EXPECT_EQ(counting[0], "progress 94");
  EXPECT_EQ(counting[1],
            "status Extracting full game files: 0 of " + files + " files (0.0 of 0.0 MiB)...");
  EXPECT_EQ(counting[counting.size() - 2], "progress 99");
  EXPECT_EQ(counting.back(), "status Extracting full game files: " + files + " of " + files +
                                 " files (0.0 of 0.0 MiB)...");

  const fs::path game_data = install_ / L"game_data";
  for (const fixtures::ImageItem& item : game_items_) {
    SCOPED_TRACE(item.path);
    const fs::path file = game_data / assets::Utf8ToPath(item.path);
    if (item.path.rfind("$SystemUpdate/", 0) == 0) {
      EXPECT_FALSE(Exists(file));
    } else {
      EXPECT_EQ(ReadText(file), fixtures::ItemContents(item));
    }
  }
  EXPECT_FALSE(Exists(game_data / L"$SystemUpdate"));
  const std::optional<config::UserConfig> config =
      config::LoadUserConfig(install_ / L"config.toml");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->mount_mode, config::MountMode::kExtract);
  EXPECT_EQ(config->data_dir, game_data);
}

TEST_F(InstallerWorkerTest, ExtractedFolderIsUsedInPlaceAndForcesExtractMode) {
  const fs::path folder = MakeGameFolder();
  BuildJobConfig job = Job();
  job.game_path = folder;
  job.mount_mode = config::MountMode::kDiscImage;
  const std::vector<std::string> lines = RunWorker(job);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 7), "done 1 ") << Reports(lines);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("xtract"), std::string::npos) << line;
    EXPECT_EQ(line.find("Preparing direct ISO mount folder"), std::string::npos) << line;
  }
  EXPECT_EQ(assets::ComputeFileSha256(workspace_ / L"local_game_data" / L"default.xex"),
            xex_sha256_);
  EXPECT_FALSE(Exists(install_ / L"game_data"));
  const std::optional<config::UserConfig> config =
      config::LoadUserConfig(install_ / L"config.toml");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->mount_mode, config::MountMode::kExtract);
  EXPECT_EQ(config->source_path, folder);
  EXPECT_EQ(config->data_dir, folder);
}

// A second root "DEFAULT.XEX" on the disc never takes the place of the
// validated default.xex, whichever mode copies the game's files.
TEST_F(InstallerWorkerTest, TheGameGetsTheValidatedDefaultXex) {
  std::vector<fixtures::ImageItem> items = game_items_;
  items.push_back({"DEFAULT.XEX", false, "MZEVIL" + std::string(7996, 'e'), 0});
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(image_, items));
  ASSERT_TRUE(assets::ValidateGameSource(image_).valid);
  for (const config::MountMode mode : {config::MountMode::kDiscImage, config::MountMode::kExtract}) {
    SCOPED_TRACE(static_cast<int>(mode));
    BuildJobConfig job = Job();
    job.mount_mode = mode;
    const std::vector<std::string> lines = RunWorker(job);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(0, 7), "done 1 ") << Reports(lines);
    EXPECT_EQ(assets::ComputeFileSha256(install_ / L"game_data" / L"default.xex"), xex_sha256_);
    EXPECT_EQ(assets::ComputeFileSha256(workspace_ / L"local_game_data" / L"default.xex"),
              xex_sha256_);
  }
}

// The workspace stays between runs: a build that ends well but produces no
// game must not install the one an earlier build left there.
TEST_F(InstallerWorkerTest, ABuildWithoutAGameInstallsNothing) {
  ASSERT_EQ(RunWorker(Job()).back().substr(0, 7), "done 1 ");
  WriteText(install_ / L"brackenmoore.exe", "MZ the game the user has");
  CompilerRun no_game;
  no_game.links_game = false;
  SetCompiler(no_game);

  const std::vector<std::string> lines = RunWorker(Job());
  EXPECT_EQ(lines.back(), "done 0 Build succeeded, but brackenmoore.exe was not found in: " +
                              Utf8(ReleaseDir(workspace_)));
  // The compiler CMake recorded reads as the same one: the build folder stays.
  EXPECT_EQ(std::find(lines.begin(), lines.end(),
                      "log [SETUP] Clearing stale CMake build cache (compiler changed)..."),
            lines.end());
  EXPECT_EQ(CachedValue(workspace_, "CMAKE_CXX_COMPILER"), Forward(clang_));
  EXPECT_EQ(ReadText(install_ / L"brackenmoore.exe"), "MZ the game the user has");
}

// Too little room for the game's files on a real small drive stops the job
// before any tool runs, whether the game is the image or a folder holding it
// (measured as validation resolves it); files already extracted need no room.
TEST_F(InstallerWorkerTest, TooLittleFreeSpaceStopsTheJobFirst) {
  fixtures::SmallDrive drive;
  BM_REQUIRE_SMALL_DRIVE(drive);
  const fs::path holder = temp_.path() / L"game holder";
  fs::create_directories(holder);
  ASSERT_TRUE(fs::copy_file(image_, holder / L"game.iso"));
  BuildJobConfig job = Job();
  job.mount_mode = config::MountMode::kExtract;
  job.install_dir = drive.folder() / L"install";
  const fs::path game_data = job.install_dir / L"game_data";
  const std::uint64_t needed = GameDataBytesNeeded(image_, game_data, false);
  // The setup log takes one 4 KiB page of what is left.
  ASSERT_TRUE(drive.LeaveFree(8192));
  ASSERT_GT(needed, 4096u);

  const struct {
    const char* name;
    fs::path game;
  } cases[] = {{"the image", image_}, {"a folder holding the image", holder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job.game_path = c.game;
    const std::vector<std::string> lines = RunWorker(job);
    ASSERT_EQ(drive.FreeBytes(), 4096u);
    const std::string error = "Not enough free space in " + Utf8(game_data) + ": " +
                              assets::ByteSizeText(needed) + " needed, 4.0 KiB free.";
    EXPECT_EQ(lines.back(), "done 0 " + error);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "log ERROR: " + error), lines.end());
    EXPECT_EQ(ToolCallCounts(), std::vector<size_t>(4, 0));
  }

  // A resumed extraction needs only what is missing: nothing, so nothing is
  // measured, even on a full drive.
  std::string extract_error;
  const assets::XdvdfsResult opened = assets::OpenXdvdfsIso(image_);
  const fs::path extracted = temp_.path() / L"extracted";
  ASSERT_TRUE(assets::ExtractXdvdfsIso(opened.image, extracted, false, extract_error));
  EXPECT_EQ(GameDataBytesNeeded(image_, extracted, false), 0u);
  EXPECT_EQ(GameDataBytesNeeded(holder, extracted, false), 0u);
  ASSERT_TRUE(drive.LeaveFree(0));
  std::string error;
  EXPECT_TRUE(CheckFreeSpace(game_data, 0, error)) << error;
}

TEST_F(InstallerWorkerTest, AGameDataFolderThatCannotBeMadeIsNamedWithTheSystemsWords) {
  WriteText(install_ / L"game_data", "a file in the way");
  BuildJobConfig job = Job();
  job.mount_mode = config::MountMode::kExtract;
  const std::vector<std::string> lines = RunWorker(job);
  EXPECT_EQ(lines.back(), "done 0 Failed to prepare runtime game files: Failed to create "
                          "extraction directory " +
                              Utf8(install_ / L"game_data") + ": " +
                              SystemErrorMessage(ERROR_ALREADY_EXISTS));
}

// While one job builds, a second window's job with another install folder
// and a --prepare of the same user refuse at once, before any tool runs; the
// first job's game is right.
TEST_F(InstallerWorkerTest, JobsStartedWhileOneBuildsRefuseAtOnce) {
  const std::string busy =
      "Another BrackenmooreRecomp Setup run is working; wait until it has finished and try again.";
  ToolScenario slow_link = DetectedCompiler();
  slow_link.When("-o Release\\brackenmoore.exe").Wait(5000).WriteOutput(kBuiltGame);
  slow_link.Otherwise().WriteOutput("stand-in object");
  ASSERT_TRUE(SetToolScenario(clang_, slow_link));

  RecordingWindow first_window;
  HANDLE first = nullptr;
  ASSERT_TRUE(StartInstallerWorker(first_window.handle(), Job(), first));
  for (int i = 0; i < 300 && LinkCalls().empty(); ++i) {
    first_window.Pump();
    Sleep(100);
  }
  ASSERT_EQ(LinkCalls().size(), 1u);
  const size_t tar_calls = ReadToolCalls(tar_).size();

  BuildJobConfig other = Job();
  other.install_dir = temp_.path() / L"other install";
  const std::vector<std::string> second = RunWorker(other);
  EXPECT_EQ(second.back(), "done 0 " + busy);
  EXPECT_NE(std::find(second.begin(), second.end(), "log ERROR: " + busy), second.end());

  ProgramLaunch launch;
  launch.exe = BinaryDirectory() / L"BrackenmooreRecompSetup.exe";
  launch.args = {L"--prepare",
                 L"--game",
                 image_.native(),
                 L"--data",
                 (temp_.path() / L"prepare data").native(),
                 L"--sdk",
                 sdk_.native()};
  const ProgramRun prepare = RunProgram(launch);
  EXPECT_EQ(prepare.exit_code, 1);
  EXPECT_EQ(prepare.std_err, busy + "\n");

  EXPECT_TRUE(first_window.PumpUntilDone(120000));
  EXPECT_EQ(WaitForSingleObject(first, 60000), WAIT_OBJECT_0);
  CloseHandle(first);
  ASSERT_FALSE(first_window.lines.empty());
  EXPECT_EQ(first_window.lines.back().substr(0, 7), "done 1 ") << first_window.lines.back();
  EXPECT_EQ(ReadText(install_ / L"brackenmoore.exe"), kBuiltGame);
  EXPECT_EQ(LinkCalls().size(), 1u);
  EXPECT_EQ(ReadToolCalls(tar_).size(), tar_calls);
  EXPECT_FALSE(Exists(other.install_dir / L"build_src"));
  EXPECT_FALSE(Exists(other.install_dir / L"brackenmoore.exe"));
}

// An install folder that cannot take files stops the job first, naming the
// folder; the window names the setup log only when it could be written.
TEST_F(InstallerWorkerTest, AnUnwritableInstallFolderStopsTheJobFirst) {
  const fs::path a_file = temp_.path() / L"a file";
  WriteText(a_file, "not a folder");
  const fs::path read_only = temp_.path() / L"read-only install";
  const fixtures::ReadOnlyFolder read_only_lock(read_only);
  const struct {
    const char* name;
    bool needs_read_only;
    fs::path install;
    DWORD system_error;
  } cases[] = {
      {"a file in place of the install folder", false, a_file, ERROR_ALREADY_EXISTS},
      {"a read-only install folder", true, read_only, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_read_only && !read_only_lock.available()) {
      std::printf("note: case \"%s\" not run: no folder here is read-only for this user\n", c.name);
      continue;
    }
    BuildJobConfig job = Job();
    job.install_dir = c.install;
    const std::vector<std::string> lines = RunWorker(job);
    const std::string error =
        "Cannot write to " + Utf8(c.install) + ": " + SystemErrorMessage(c.system_error);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "done 0 " + error);
    EXPECT_EQ(lines[lines.size() - 2], "log ERROR: " + error);
    const std::string log_failure =
        "log Could not write the setup log " + Utf8(c.install / L"setup.log") + ": ";
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) { return line.rfind(log_failure, 0) == 0; }),
        1);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Setup log: "), std::string::npos);
    EXPECT_EQ(ToolCallCounts(), std::vector<size_t>(4, 0));
  }
}

// The estimate counts what the extraction writes: of two disc names that
// land on one file only the first, and nothing below $SystemUpdate.
TEST(DiskSpaceTest, TheEstimateCountsWhatTheExtractionWrites) {
  TempFolder temp;
  const fs::path image = temp.path() / L"twins.iso";
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(image, {{"Data/x.bin", false, std::string(10, 'x'), 0},
                                                 {"DATA/X.BIN", false, std::string(1000, 'X'), 0},
                                                 {"$SystemUpdate/su.bin", false, "update", 0}}));
  std::vector<std::string> walk;
  for (const assets::XdvdfsEntry& entry : assets::OpenXdvdfsIso(image).image.entries) {
    if (!entry.is_dir) walk.push_back(entry.path);
  }
  ASSERT_EQ(walk, (std::vector<std::string>{"Data/x.bin", "DATA/X.BIN", "$SystemUpdate/su.bin"}));
  EXPECT_EQ(GameDataBytesNeeded(image, temp.path() / L"game_data", false), 10u);
  EXPECT_EQ(GameDataBytesNeeded(image, temp.path() / L"game_data", true), 0u);
}

// Sizes in the unit that fits, or exact counts when both would read the same.
TEST(DiskSpaceTest, TheRefusalShowsSizesThatTellThemApart) {
  fixtures::SmallDrive drive;
  BM_REQUIRE_SMALL_DRIVE(drive);
  ASSERT_TRUE(drive.LeaveFree(1024 * 1024));
  std::string error;
  EXPECT_TRUE(CheckFreeSpace(drive.folder(), 1024 * 1024, error)) << error;
  const struct {
    std::uint64_t needed;
    std::string sizes;
  } cases[] = {
      {3 * 1024 * 1024, "3.0 MiB needed, 1.0 MiB free."},
      {1024 * 1024 + 1, "1,048,577 bytes needed, 1,048,576 bytes free."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizes);
    EXPECT_FALSE(CheckFreeSpace(drive.folder() / L"game_data", c.needed, error));
    EXPECT_EQ(error, "Not enough free space in " + assets::PathToUtf8(drive.folder() / L"game_data") +
                         ": " + c.sizes);
  }
}

std::vector<std::string> LogFileLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Every run appends its header, each line and status it showed, and its
// outcome to <install>\setup.log; earlier runs stay.
TEST_F(InstallerWorkerTest, EachRunIsAppendedToTheSetupLog) {
  const std::vector<std::string> shown = RunWorker(Job());
  BuildJobConfig failing = Job();
  failing.game_path = temp_.path() / L"no such game.iso";
  const std::vector<std::string> shown_failing = RunWorker(failing);

  const std::vector<std::string> log = LogFileLines(install_ / L"setup.log");
  std::vector<std::string> expected;
  for (const std::vector<std::string>* run : {&shown, &shown_failing}) {
    expected.push_back("header");
    for (const std::string& line : *run) {
      if (line.rfind("log ", 0) == 0) expected.push_back(line.substr(4));
      if (line.rfind("status ", 0) == 0) expected.push_back("status: " + line.substr(7));
    }
    const std::string& done = run->back();
    expected.push_back(std::string("=== Outcome: ") +
                       (done.rfind("done 1 ", 0) == 0 ? "success: " : "failure: ") +
                       done.substr(7));
  }
  // The final texts span several lines.
  std::string joined;
  for (const std::string& line : log) joined += line + "\n";
  std::string expected_joined;
  size_t header = 0;
  for (const std::string& line : expected) {
    if (line == "header") {
      const size_t at = joined.find("=== ", expected_joined.size());
      ASSERT_EQ(at, expected_joined.size()) << joined;
      const std::string header_line = joined.substr(at, joined.find('\n', at) - at);
      EXPECT_NE(header_line.find(" BrackenmooreRecomp Setup 0.1.0, sources " +
                                 std::string(SourcesFingerprint()) + ": window: game "),
                std::string::npos)
          << header_line;
      EXPECT_EQ(header_line[8], '-') << "ISO 8601 date: " << header_line;
      expected_joined += header_line + "\n";
      ++header;
      continue;
    }
    expected_joined += line + "\n";
  }
  EXPECT_EQ(header, 2u);
  EXPECT_EQ(joined, expected_joined);
}

// The SDK download as the real script reports it (replayed by the PowerShell
// stand-in: a record about once a second, and a curl meter redrawn with CR):
// the status line carries the bytes, the bar moves from 8 towards 14 and
// never back, and the log and setup.log get a few plain lines, no CR.
TEST_F(InstallerWorkerTest, ASdkDownloadShowsItsBytesWhileTheyArrive) {
  constexpr std::uint64_t kTotal = 40 * 1024 * 1024;
  ToolScenario download;
  download.When("brackenmoore_fetch_corvane.ps1")
      .Out("[SDK] Downloading corvane-sdk-0.12.0-win-x64.zip (40 MB)...\r\n")
      .Out(
          "  % Total    % Received\r\n  0 48.0M    0  831k\r 85 48.0M   85 41.4M\r"
          "100 48.0M  100 48.0M\r\n");
  for (std::uint64_t part = 1; part <= 4; ++part) {
    download
        .Out("[DOWNLOAD] " + std::to_string(kTotal * part / 5) + " " + std::to_string(kTotal) +
             "\r\n")
        .Wait(1000);
  }
  download.Out("[DOWNLOAD] " + std::to_string(kTotal) + " " + std::to_string(kTotal) + "\r\n")
      .Out("[DOWNLOAD-DONE] " + std::to_string(kTotal) + " 4100\r\n");
  const fs::path cache = SdkCacheDirectory();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sdk_)) {
    if (entry.is_regular_file()) {
      download.Copy(entry.path(), cache / L"corvane-sdk-0.12.0" / fs::relative(entry.path(), sdk_));
    }
  }
  download.Out("[SDK] Corvane SDK download and extraction complete.\r\n");
  ASSERT_TRUE(SetToolScenario(powershell_, download));

  BuildJobConfig job = Job();
  job.sdk_path.clear();
  const std::vector<std::string> lines = RunWorker(job);

  std::vector<std::string> statuses;
  std::vector<std::string> sdk_log;
  int last_progress = 0;
  for (const std::string& line : lines) {
    if (line.rfind("progress ", 0) == 0) {
      const int progress = std::stoi(line.substr(9));
      EXPECT_GE(progress, last_progress) << "the bar went back";
      last_progress = progress;
    }
    if (line.rfind("status Downloading Corvane SDK v0.12.0... ", 0) == 0) {
      statuses.push_back(line.substr(7));
    }
    if (line.rfind("log [SDK] ", 0) == 0 || line.rfind("log 100 ", 0) == 0 ||
        line.rfind("log   % ", 0) == 0) {
      sdk_log.push_back(line.substr(4));
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          "Downloading Corvane SDK v0.12.0... 8.0 of 40.0 MiB",
                          "Downloading Corvane SDK v0.12.0... 16.0 of 40.0 MiB",
                          "Downloading Corvane SDK v0.12.0... 24.0 of 40.0 MiB",
                          "Downloading Corvane SDK v0.12.0... 32.0 of 40.0 MiB",
                          "Downloading Corvane SDK v0.12.0... 40.0 of 40.0 MiB",
                      }));
  EXPECT_EQ(sdk_log, (std::vector<std::string>{
                         "[SDK] Downloading corvane-sdk-0.12.0-win-x64.zip (40 MB)...",
                         "  % Total    % Received",
                         "100 48.0M  100 48.0M",
                         "[SDK] Downloaded 20 % (8.0 of 40.0 MiB)",
                         "[SDK] Downloaded 40 % (16.0 of 40.0 MiB)",
                         "[SDK] Downloaded 60 % (24.0 of 40.0 MiB)",
                         "[SDK] Downloaded 80 % (32.0 of 40.0 MiB)",
                         "[SDK] Downloaded 100 % (40.0 of 40.0 MiB)",
                         "[SDK] Download complete: 40.0 MiB in 4.1 s.",
                         "[SDK] Corvane SDK download and extraction complete.",
                     }));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "progress 12"), lines.end());
  EXPECT_EQ(lines.back().substr(0, 7), "done 1 ");

  // setup.log: the same few lines; no meter wall, and the status line's byte
  // counts stay out.
  const std::vector<std::string> log = LogFileLines(install_ / L"setup.log");
  for (const std::string& line : log) {
    EXPECT_EQ(line.find("831k"), std::string::npos) << line;
    EXPECT_NE(line.rfind("status: Downloading Corvane SDK v0.12.0... ", 0), 0u) << line;
  }
  for (const std::string& line : sdk_log) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
}

// Install and SDK folders with letters the code pages may not hold and
// characters that mean something to cmd.exe or PATH: the build gets the
// exact SDK and config.toml reads back to the chosen paths.
TEST_F(InstallerWorkerTest, FoldersOfEveryShapeGiveAWorkingGame) {
  std::wstring long_name = L"long";
  while (long_name.size() < 150) long_name += L"\\a rather long folder name";
  const wchar_t* const names[] = {L"Ren\u00e9",
                                  L"Ann\u2019s",
                                  L"\u65e5\u672c",
                                  L"Games [PC]",
                                  L"#1 {x}",
                                  L"$HOME",
                                  L"a;b",
                                  L"100% done %PATH%",
                                  L"50% or 100% done",
                                  L"wow! a^b & (c)",
                                  L"wow! (c)",
                                  L"it's mine",
                                  long_name.c_str()};
  for (const wchar_t* name : names) {
    SCOPED_TRACE(Utf8(name));
    const fs::path base = temp_.path() / name;
    install_ = base / L"install";
    workspace_ = install_ / L"build_src";
    const fs::path sdk = base / L"sdk";
    MakeSdk(sdk);
    PlaceTar();
    const size_t links_before = LinkCalls().size();
    const std::vector<size_t> calls_before = ToolCallCounts();
    BuildJobConfig job = Job();
    job.sdk_path = sdk;

    const std::vector<std::string> lines = RunWorker(job);
    ASSERT_FALSE(lines.empty());
    std::string refusal;
    if (const size_t at = workspace_.native().find_first_of(L";&^$"); at != std::wstring::npos) {
      refusal = "CMake cannot build in a folder whose path contains '" +
                std::string(1, static_cast<char>(workspace_.native()[at])) +
                "': " + Utf8(workspace_) + ". Choose another install folder.";
    } else if (workspace_.native().find(L"%PATH%") != std::wstring::npos) {
      refusal = "CMake cannot build in a folder whose path contains '%PATH%': " +
                Utf8(workspace_) + ". Choose another install folder.";
    } else if (workspace_.native().size() > kMaxWorkspaceLength) {
      refusal = "Ninja cannot build in a folder whose path is longer than " +
                std::to_string(kMaxWorkspaceLength) + " characters: " + Utf8(workspace_) +
                ". Choose another install folder.";
    }
    if (!refusal.empty()) {
      // Refused before any tool ran.
      EXPECT_EQ(lines.back(), "done 0 " + refusal);
      EXPECT_EQ(ToolCallCounts(), calls_before);
      EXPECT_FALSE(Exists(workspace_));
      continue;
    }
    const std::string reports = Reports(lines);
    ASSERT_EQ(lines.back().substr(0, 7), "done 1 ") << reports;
    EXPECT_EQ(LinkCalls().size(), links_before + 1);
    // CMake configured the workspace against this SDK.
    const std::vector<std::string> configured = ConfigureLines(sdk, workspace_);
    for (const std::string& line : {configured[0], configured[3]}) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "log " + line), lines.end()) << line;
    }
    EXPECT_EQ(ReadText(install_ / L"brackenmoore.exe"), kBuiltGame);
    EXPECT_EQ(ReadText(install_ / L"corvane_runtime.dll"), kBuiltDll);
    const std::optional<config::UserConfig> config =
        config::LoadUserConfig(install_ / L"config.toml");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->source_path.native(), image_.generic_wstring());
    EXPECT_EQ(config->data_dir.native(), (install_ / L"game_data").generic_wstring());
  }
}

// An SDK inside Setup's cache that Setup did not download (the user's, or an
// older Setup's, with no marker) is used as it is, whichever way it is
// named; nothing of it is removed and nothing is downloaded.
TEST_F(InstallerWorkerTest, AnSdkInTheCacheThatSetupDidNotUnpackIsUsedAsItIs) {
  const fs::path cache = SdkCacheDirectory();
  const fs::path root = cache / L"corvane-sdk-0.12.0";
  const fs::path users_file = root / L"my notes.txt";
  const struct {
    const char* name;
    fs::path field;
  } cases[] = {
      {"the SDK folder in the field", root},
      {"its parent in the field", cache},
      {"an empty field", fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeSdk(root);
    WriteText(users_file, "mine");
    const size_t downloads_before = ReadToolCalls(powershell_).size();
    BuildJobConfig job = Job();
    job.sdk_path = c.field;

    const std::vector<std::string> lines = RunWorker(job);
    const std::string reports = Reports(lines);
    ASSERT_EQ(lines.back().substr(0, 7), "done 1 ") << reports;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "log Using cached Corvane SDK: " + Utf8(root)),
              lines.end())
        << reports;
    EXPECT_EQ(reports.find("Removing the unfinished"), std::string::npos) << reports;
    EXPECT_EQ(ReadText(users_file), "mine");
    EXPECT_EQ(ReadToolCalls(powershell_).size(), downloads_before);
  }
}

// A newer Setup installing over an older one builds only its own sources:
// a file the older sources had (which the game's source glob would pick up)
// and a build folder made from other sources are gone before the build.
TEST_F(InstallerWorkerTest, AnUpgradeBuildsOnlyThisSetupsSources) {
  const fs::path stale = workspace_ / L"src" / L"assets" / L"only_in_older_sources.cpp";
  const fs::path old_build_file = workspace_ / L"out" / L"left by older sources.txt";
  WriteText(stale, "#error built from stale sources\n");
  WriteText(old_build_file, "old");

  const std::vector<std::string> lines = RunWorker(Job());
  ASSERT_EQ(lines.back().substr(0, 7), "done 1 ");
  EXPECT_FALSE(Exists(stale));
  EXPECT_FALSE(Exists(old_build_file));
  for (const ToolCall& call : CompileCalls()) {
    EXPECT_EQ(call.command_line.find("only_in_older_sources"), std::string::npos);
  }

  // The same sources again: the build folder stays for a quicker rebuild.
  const fs::path cache_file = workspace_ / L"out" / L"build" / L"win-amd64" / L"CMakeCache.txt";
  ASSERT_TRUE(IsFile(cache_file));
  const std::string kept_mark = "# kept\n";
  WriteText(workspace_ / L"out" / L"kept.txt", kept_mark);
  const std::vector<std::string> again = RunWorker(Job());
  ASSERT_EQ(again.back().substr(0, 7), "done 1 ");
  EXPECT_EQ(ReadText(workspace_ / L"out" / L"kept.txt"), kept_mark);
}

// A folder is checked only when the build uses it: with Visual Studio's
// CMake and Ninja and an SDK of the user's, an application folder whose
// path CMake could not build in ('&' in the user name) stops nothing.
TEST_F(InstallerWorkerTest, FoldersTheBuildDoesNotUseAreNotChecked) {
  env_.Set(L"LOCALAPPDATA", (temp_.path() / L"R&D" / L"AppData" / L"Local").native());
  // LLVM on the search path, as an installed LLVM is.
  clang_ = path_dir_ / L"clang++.exe";
  ASSERT_TRUE(PlaceCompiler(path_dir_, CompilerScenario()));
  const std::vector<std::string> lines = RunWorker(Job());
  const std::string reports = Reports(lines);
  EXPECT_EQ(lines.back().substr(0, 7), "done 1 ") << reports;
  EXPECT_EQ(ReadText(install_ / L"brackenmoore.exe"), kBuiltGame);
}

// What the worker says when the user must act: an SDK folder that holds no
// SDK is named with why and what is used instead, and a failure on a full
// drive says to free space there.
TEST_F(InstallerWorkerTest, MessagesSayWhatToDoNext) {
  const fs::path no_sdk = temp_.path() / L"not an sdk";
  fs::create_directories(no_sdk);
  const fs::path cached = SdkCacheDirectory() / L"corvane-sdk-0.12.0";
  MakeSdk(cached);
  BuildJobConfig job = Job();
  job.sdk_path = no_sdk;
  const std::vector<std::string> lines = RunWorker(job);
  EXPECT_EQ(lines.back().substr(0, 7), "done 1 ");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "log [SDK] The SDK folder " + Utf8(no_sdk) +
                          " holds no Corvane SDK: it holds no bin\\corvane.exe and "
                          "lib\\cmake\\corvane\\corvaneConfig.cmake, nor does a folder "
                          "directly inside it. Using the cached SDK " +
                          Utf8(cached) + " instead."),
            lines.end());

  fixtures::SmallDrive drive;
  BM_REQUIRE_SMALL_DRIVE(drive);
  const std::string full = FullDriveAdvice(drive.folder());
  EXPECT_EQ(full.rfind(" Not enough free space in " + Utf8(drive.folder()) + ": 16.0 MiB needed, ",
                       0),
            0u)
      << full;
  const std::string advice = " Free space on that drive and run Setup again.";
  ASSERT_GT(full.size(), advice.size());
  EXPECT_EQ(full.substr(full.size() - advice.size()), advice);
  EXPECT_EQ(FullDriveAdvice(temp_.path()), "");
}

}  // namespace
}  // namespace brackenmoore
