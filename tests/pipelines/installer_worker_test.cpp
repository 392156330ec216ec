// The window's build job on its own thread, reporting to a stand-in window
// on the test's thread. The outside tools are stand-ins; cmd.exe and the
// build's batch script are real.

#include "pipelines/installer_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "assets/asset_manager.h"
#include "config/user_config.h"
#include "game_build/cmake_build.h"
#include "pipelines/pipeline_world.h"
#include "pipelines/recording_window.h"
#include "platform/locations.h"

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
    PlaceTar(workspace_);
    ASSERT_TRUE(SetToolScenario(cmake_, CmakeBuilds(workspace_, 4)));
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

  fs::path install_;
  fs::path workspace_;
};

TEST_F(InstallerWorkerTest, FullRunPostsEveryStepInOrder) {
  // The job's settings replace an earlier configuration; frame rate and
  // aspect ratio go back to their defaults.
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
  const std::string jobs = std::to_string(BuildJobCount(std::thread::hardware_concurrency()));
  const std::vector<std::string> expected = {
      "progress 2",
      "status Checking local build toolchain...",
      "log === BrackenmooreRecomp Clean-Room Setup & Builder ===",
      "status Unpacking embedded Clean-Room build sources...",
      "log Standalone mode: unpacking Clean-Room sources to " + Utf8(workspace_),
      "log x brackenmoore_manifest.toml",
      "log x CMakePresets.json",
      "log Toolchain OK: VS Build Tools, Clang++, CMake, and Ninja detected.",
      "progress 8",
      "log Using local Corvane SDK: " + Utf8(sdk_),
      "progress 14",
      "status Validating Brackenmoore game files (XDVDFS / SHA-256)...",
      "log Game files validated: " + Utf8(image_),
      "log   default.xex SHA-256: " + xex_sha256_ + " (unrecognized region)",
      "log   CookedXenon: 100 packages, Movies: 1 Bink videos",
      "progress 18",
      "status Extracting default.xex locally for Corvane codegen...",
      "log Extracted default.xex locally to: " + Utf8(workspace_ / L"local_game_data"),
      "progress 22",
      "status Configuring CMake & recompiling Brackenmoore (approx. 3-5 min)...",
      "log [SETUP] Configuring CMake preset win-amd64...",
      "log -- Configuring done",
      "log -- Generating done",
      "log [SETUP] Building Release brackenmoore.exe (jobs=" + jobs + ")...",
      "progress 40",
      "status Compiling [1/4]...",
      "log " + NinjaLine(1, 4),
      "progress 57",
      "status Compiling [2/4]...",
      "log " + NinjaLine(2, 4),
      "progress 73",
      "status Compiling [3/4]...",
      "log " + NinjaLine(3, 4),
      "progress 90",
      "status Compiling [4/4]...",
      "log " + NinjaLine(4, 4),
      "progress 90",
      "status Installing brackenmoore.exe and runtime DLLs...",
      "log Installed executable & runtime DLLs to: " + Utf8(install_),
      "progress 94",
      "status Preparing direct ISO mount folder...",
      "log Configuration saved: " + Utf8(install_ / L"config.toml"),
      "progress 100",
      "status Done! BrackenmooreRecomp has been built and installed.",
      "done 1 Installation complete!\n\nInstalled to: " + Utf8(install_) + kTip,
  };
  EXPECT_EQ(lines, expected);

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
  EXPECT_EQ(*config, expected_config);
}

TEST_F(InstallerWorkerTest, InvalidGameFilesEndTheRunBeforeTheBuild) {
  const fs::path broken = temp_.path() / L"broken.iso";
  fixtures::GameTreeOptions too_little;
  too_little.packages = 5;
  too_little.localization_files = 0;
  ASSERT_TRUE(fixtures::WriteXdvdfsImage(broken, fixtures::GameTreeItems(too_little)));
  const std::vector<std::string> errors = assets::ValidateGameSource(broken).errors;
  ASSERT_EQ(errors.size(), 2u);
  BuildJobConfig job = Job();
  job.game_path = broken;

  const std::vector<std::string> lines = RunWorker(job);
  const std::string text =
      "The selected game files are invalid:\n  - " + errors[0] + "\n  - " + errors[1] + "\n";
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"progress 14",
                                      "status Validating Brackenmoore game files (XDVDFS / "
                                      "SHA-256)...",
                                      "log " + text, "done 0 " + text}));
  EXPECT_TRUE(BuildCalls().empty());
  EXPECT_FALSE(Exists(install_ / L"config.toml"));
}

TEST_F(InstallerWorkerTest, ImageInExtractModeGetsTheWholeTreeWithoutTheSystemUpdate) {
  BuildJobConfig job = Job();
  job.mount_mode = config::MountMode::kExtract;
  const std::vector<std::string> lines = RunWorker(job);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 7), "done 1 ") << lines.back();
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
  EXPECT_EQ(lines.back().substr(0, 7), "done 1 ") << lines.back();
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

}  // namespace
}  // namespace brackenmoore
