#include "game_build/sdk_acquisition.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/scoped_environment.h"
#include "app/temp_folder.h"
#include "assets/text_encoding.h"
#include "doubles/tool_double_scenario.h"
#include "game_build/process_test_support.h"
#include "toolchain/powershell_script_text.h"
#include "toolchain/powershell_scripts.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// Builds the smallest tree that passes as an SDK: the program and the CMake package file. The
// contents are placeholders, and leaving out the package gives a tree that must be refused.
void MakeSdk(const fs::path& root, bool with_package = true) {
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "corvane.exe") << "MZ";
  if (with_package) {
    fs::create_directories(root / "lib" / "cmake" / "corvane");
    std::ofstream(root / "lib" / "cmake" / "corvane" / "corvaneConfig.cmake") << "# corvane";
  }
}

TEST(SdkAcquisitionTest, FindsTheRootDirectlyOrOneLevelDown) {
  TempFolder temp;
  const fs::path direct = temp.path() / "direct";
  MakeSdk(direct);
  const fs::path nested = temp.path() / "nested";
  // A folder without an SDK and a loose file sit beside the real one, so the search has to look
  // past entries that do not match.
  fs::create_directories(nested / "a-file-first");
  std::ofstream(nested / "readme.txt") << "x";
  MakeSdk(nested / "corvane-sdk-0.12.0-win-amd64");
  const fs::path two_down = temp.path() / "two";
  // The search covers the given folder and its direct children, here "two" and "two/a". The SDK
  // sits in "two/a/b", one level too deep.
  MakeSdk(two_down / "a" / "b");
  const fs::path no_package = temp.path() / "no-package";
  MakeSdk(no_package, false);
  const fs::path exe_is_folder = temp.path() / "folder-exe";
  MakeSdk(exe_is_folder);
  // Puts a folder in the place of the program, so a check that the name merely exists would
  // wrongly accept this tree.
  fs::remove(exe_is_folder / "bin" / "corvane.exe");
  fs::create_directories(exe_is_folder / "bin" / "corvane.exe");

  EXPECT_TRUE(IsCorvaneSdkRoot(direct));
  EXPECT_EQ(FindCorvaneSdkRoot(direct), direct);
  EXPECT_FALSE(IsCorvaneSdkRoot(nested));
  EXPECT_EQ(FindCorvaneSdkRoot(nested), nested / "corvane-sdk-0.12.0-win-amd64");
  EXPECT_EQ(FindCorvaneSdkRoot(two_down), std::nullopt);
  EXPECT_FALSE(IsCorvaneSdkRoot(no_package));
  EXPECT_EQ(FindCorvaneSdkRoot(no_package), std::nullopt);
  EXPECT_FALSE(IsCorvaneSdkRoot(exe_is_folder));
  EXPECT_EQ(FindCorvaneSdkRoot(temp.path() / "missing"), std::nullopt);
  // Joining an empty path with "bin" gives a relative path, which would be looked up in the
  // current folder. An empty path must therefore be refused whatever that folder holds.
  EXPECT_FALSE(IsCorvaneSdkRoot(fs::path()));
  EXPECT_EQ(FindCorvaneSdkRoot(fs::path()), std::nullopt);
}

// The download with a PowerShell stand-in on a private search path, and the
// temporary folder moved into the case's own folder.
class SdkDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = temp_.path() / L"bin";
    tmp_ = temp_.path() / L"it's tmp";
    fs::create_directories(tmp_);
    // The real powershell.exe sits in a subfolder of System32 and not in System32 itself, so
    // replacing PATH is enough to keep it out, and no skip is needed as for tar.exe.
    env_.Set(L"PATH", bin_.native());
    env_.Set(L"TMP", tmp_.native());
    env_.Set(L"TEMP", tmp_.native());
    // Installed without a scenario; cases that need a certain behaviour set one afterwards.
    ASSERT_TRUE(InstallToolDouble(PowerShell()));
  }

  std::optional<fs::path> Download(const fs::path& dest) {
    // Log lines and status lines arrive through separate callbacks and are kept apart, so a case
    // can show that a message went to the right one.
    log_.clear();
    status_.clear();
    error_.clear();
    return DownloadCorvaneSdk(
        dest, [this](const std::string& line) { log_.push_back(line); },
        [this](const std::string& line) { status_.push_back(line); }, error_);
  }

  fs::path PowerShell() const { return bin_ / L"powershell.exe"; }
  fs::path Script() const { return tmp_ / L"brackenmoore_fetch_corvane.ps1"; }
  // Script and archive names must match those of the download code, or the checks that they are
  // gone would prove nothing.
  fs::path Zip() const { return tmp_ / L"corvane-sdk-win-amd64.zip"; }

  TempFolder temp_;
  ScopedEnvironment env_;
  fs::path bin_;
  fs::path tmp_;
  std::vector<std::string> log_;
  std::vector<std::string> status_;
  std::string error_;
};

TEST_F(SdkDownloadTest, UnpackedSdkIsFoundAndTemporaryFilesAreGone) {
  const fs::path dest = temp_.path() / L"Bob's SDK";
  const fs::path root = dest / L"corvane-sdk-0.12.0-win-amd64";
  ASSERT_TRUE(SetToolScenario(
      PowerShell(), ToolScenario()
                        .Out("[SDK] Querying https://api.github.com/repos/corvane/corvane-sdk/"
                             "releases/tags/v0.12.0 ...\r\n\r\n")
                        .Write(Zip(), "PK archive")
                        .Write(root / L"bin" / L"corvane.exe", "MZ")
                        .Write(root / L"lib" / L"cmake" / L"corvane" / L"corvaneConfig.cmake", "#")
                        .Out("[SDK] Corvane SDK download and extraction complete.\r\n")));

  EXPECT_EQ(Download(dest), root) << error_;
  EXPECT_EQ(error_, "");
  EXPECT_EQ(status_, std::vector<std::string>{"Downloading Corvane SDK from GitHub Releases..."});
  // The first output ends in two line breaks, yet the log holds just two entries: the blank line
  // is dropped.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[SDK] Querying https://api.github.com/repos/corvane/corvane-sdk/releases/"
                      "tags/v0.12.0 ...",
                      "[SDK] Corvane SDK download and extraction complete."}));
  const std::vector<ToolCall> calls = ReadToolCalls(PowerShell());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command_line, "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" +
                                       assets::PathToUtf8(Script()) + "\"");
  // Running inside the destination means that this folder has to exist before PowerShell is
  // started.
  EXPECT_EQ(calls[0].working_dir, assets::PathToUtf8(dest));
  // The script as written: both paths hold an apostrophe, doubled inside
  // their single quotes.
  const std::string zip_text = *assets::PathToNarrow(Zip());
  // The script holds these paths as narrow text, while the command line above is compared as
  // UTF-8.
  const std::string dest_text = *assets::PathToNarrow(dest);
  ASSERT_TRUE(calls[0].script.has_value());
  // The script file is deleted by the time the download returns, so the comparison uses the text
  // recorded with the call.
  EXPECT_EQ(*calls[0].script,
            ToScriptFileBytes(BuildCorvaneSdkScript(kGitHubApiBase, zip_text, dest_text)));
  // The comparison above uses the same builder as the download and would not notice a mistake
  // inside it. This one spells out the variable names, the quoting and the line ends.
  EXPECT_NE(calls[0].script->find("$zipPath = '" + EscapePowerShellSingleQuoted(zip_text) +
                                  "'\r\n$destDir = '" + EscapePowerShellSingleQuoted(dest_text) +
                                  "'\r\n"),
            std::string::npos);
  // Guards the case itself: without an apostrophe in the path, the escaping would not be tested.
  EXPECT_NE(dest_text.find("Bob's SDK"), std::string::npos);
  EXPECT_FALSE(fs::exists(Script()));
  EXPECT_FALSE(fs::exists(Zip()));
  EXPECT_TRUE(IsUnpackFinished(dest));
}

// Setup's own cache holds an SDK only once its download finished: one that
// was stopped while unpacking is passed over, and removed with a log line
// before the next download into the cache. A folder of the user's own is
// taken as it is and never emptied.
TEST_F(SdkDownloadTest, TheCacheHoldsOnlyAFinishedDownload) {
  const fs::path cache = temp_.path() / L"corvane-sdk";
  const fs::path root = cache / L"corvane-sdk-0.12.0-win-amd64";
  const fs::path left = cache / L"corvane-sdk-0.11.0-win-amd64" / L"bin" / L"corvane.exe";
  ToolScenario download;
  for (const fs::path& part : {fs::path(L"bin") / L"corvane.exe",
                               fs::path(L"lib") / L"cmake" / L"corvane" / L"corvaneConfig.cmake"}) {
    download.Write(root / part, "#");
  }
  ASSERT_TRUE(SetToolScenario(PowerShell(), download));
  // What a stopped download leaves: an SDK that looks complete, marked
  // started but not finished.
  MakeSdk(root);
  fs::create_directories(left.parent_path());
  std::ofstream(left) << "MZ";
  std::ofstream(cache / kUnpackStartedMarker) << "";
  // A link inside it to a folder of the user's: removing the unfinished
  // download removes the link, never what it points to.
  const fs::path outside = temp_.path() / L"users folder";
  fs::create_directories(outside);
  std::ofstream(outside / L"keep me.txt") << "mine";
  const bool linked = CreateSymbolicLinkW((cache / L"link").c_str(), outside.c_str(),
                                          SYMBOLIC_LINK_FLAG_DIRECTORY) != FALSE;
  EXPECT_EQ(FindCorvaneSdkRoot(cache), root);
  EXPECT_EQ(FindCachedCorvaneSdkRoot(cache), std::nullopt);
  EXPECT_EQ(FindChosenCorvaneSdkRoot(root, cache), std::nullopt);

  log_.clear();
  EXPECT_EQ(DownloadCorvaneSdkIntoCache(
                cache, [this](const std::string& line) { log_.push_back(line); }, nullptr, error_),
            root)
      << error_;
  EXPECT_EQ(log_, std::vector<std::string>{"[SDK] Removing the unfinished Corvane SDK download "
                                           "left in " +
                                           assets::PathToUtf8(cache) + "..."});
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(FindCachedCorvaneSdkRoot(cache), root);
  EXPECT_FALSE(fs::exists(cache / kUnpackStartedMarker));
  EXPECT_TRUE(fs::exists(outside / L"keep me.txt")) << "linked: " << linked;

  // An SDK put into the cache by the user, or by an older Setup (no marker
  // at all), is used as it is.
  fs::remove(cache / kUnpackFinishedMarker);
  std::ofstream(root / L"my notes.txt") << "mine";
  EXPECT_EQ(FindCachedCorvaneSdkRoot(cache), root);
  EXPECT_EQ(FindChosenCorvaneSdkRoot(root, cache), root);
  EXPECT_EQ(FindChosenCorvaneSdkRoot(cache, cache), root);

  // The user's folder keeps what it holds; the download unpacks over it.
  const fs::path own = temp_.path() / L"my sdk";
  const fs::path own_file = own / L"notes.txt";
  fs::create_directories(own);
  std::ofstream(own_file) << "mine";
  ToolScenario own_download;
  own_download.Write(own / L"bin" / L"corvane.exe", "MZ")
      .Write(own / L"lib" / L"cmake" / L"corvane" / L"corvaneConfig.cmake", "#");
  ASSERT_TRUE(SetToolScenario(PowerShell(), own_download));
  EXPECT_EQ(Download(own), own) << error_;
  EXPECT_TRUE(fs::exists(own_file));
  EXPECT_EQ(log_, std::vector<std::string>{});
}

TEST_F(SdkDownloadTest, FailedRunsAreReportedAndTemporaryFilesAreGone) {
  // Takes the code as text so that each case spells out exactly what the user would read.
  const auto download_failed = [](const std::string& code) {
    return "Automatic Corvane SDK download failed (exit code " + code +
           "). Check your internet connection or select an existing Corvane SDK folder.";
  };
  const fs::path dest = temp_.path() / L"sdk";
  // An exit code of 0 is not enough: the first case succeeds as a process but is reported for the
  // missing program. The large negative code has to keep its sign; printed as an unsigned 32-bit
  // number it would read 3221225786.
  const struct {
    const char* name;
    ToolScenario scenario;
    bool powershell_on_path;
    std::string error;
  } cases[] = {
      {"exit 0 without an SDK",
       ToolScenario().Write(dest / L"corvane-sdk" / L"readme.txt", "no SDK").Exit(0), true,
       "Corvane SDK archive extracted, but bin/corvane.exe was not found inside: " +
           assets::PathToUtf8(dest)},
      {"script failed", ToolScenario().Err("curl.exe failed with exit code 22\r\n").Exit(1), true,
       download_failed("1")},
      {"negative exit code", ToolScenario().Exit(-1073741510), true,
       download_failed("-1073741510")},
      {"PowerShell cannot start", ToolScenario(), false, download_failed("-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(InstallToolDouble(PowerShell(), c.scenario));
    env_.Set(L"PATH", c.powershell_on_path ? bin_.native() : tmp_.native());
    // An archive left behind, as an interrupted download leaves it.
    std::ofstream(Zip(), std::ios::binary) << "PK partial";
    EXPECT_EQ(Download(dest), std::nullopt);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(ReadToolCalls(PowerShell()).size(), c.powershell_on_path ? 1u : 0u);
    // Both files have to go even when PowerShell never started, including the partial archive
    // written before the run.
    EXPECT_FALSE(fs::exists(Script()));
    EXPECT_FALSE(fs::exists(Zip()));
  }
}

TEST_F(SdkDownloadTest, WithoutATemporaryFolderTheScriptGoesToTheCurrentFolder) {
  env_.Set(L"TMP", (temp_.path() / L"missing").native());
  env_.Set(L"TEMP", (temp_.path() / L"missing").native());
  const fs::path cwd = temp_.path() / L"current";
  fs::create_directories(cwd);
  const ScopedCurrentFolder in_cwd(cwd);
  const fs::path dest = temp_.path() / L"sdk";
  // Writes only an archive and no SDK, so the download is expected to fail. What matters here is
  // where the files go and that they are removed.
  ASSERT_TRUE(SetToolScenario(PowerShell(),
                              ToolScenario().Write(cwd / L"corvane-sdk-win-amd64.zip", "PK")));

  EXPECT_EQ(Download(dest), std::nullopt);
  const std::vector<ToolCall> calls = ReadToolCalls(PowerShell());
  ASSERT_EQ(calls.size(), 1u);
  // The script path follows -File as the last argument.
  EXPECT_EQ(Arguments(calls[0].command_line).back(),
            assets::PathToUtf8(cwd / L"brackenmoore_fetch_corvane.ps1"));
  ASSERT_TRUE(calls[0].script.has_value());
  EXPECT_NE(calls[0].script->find("$zipPath = '" +
                                  EscapePowerShellSingleQuoted(
                                      *assets::PathToNarrow(cwd / L"corvane-sdk-win-amd64.zip")) +
                                  "'\r\n"),
            std::string::npos);
  // Covers the script and the archive at once, as the destination lies outside this folder.
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(SdkDownloadTest, DestinationThatCannotBeCreatedRunsNothing) {
  const fs::path blocker = temp_.path() / L"blocked";
  std::ofstream(blocker) << "a file where the folder should be";
  EXPECT_EQ(Download(blocker / L"sdk"), std::nullopt);
  EXPECT_EQ(error_.rfind("Failed to create Corvane SDK directory: ", 0), 0u) << error_;
  EXPECT_GT(error_.size(), std::string("Failed to create Corvane SDK directory: ").size());
  EXPECT_TRUE(ReadToolCalls(PowerShell()).empty());
  // No status line means that the folder is created before the download is announced.
  EXPECT_TRUE(status_.empty());
}

}  // namespace
}  // namespace brackenmoore
