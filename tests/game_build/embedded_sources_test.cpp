// Unpacking the embedded game sources with stand-ins for tar.exe and
// PowerShell that really extract the archive, found on a private search path.
// Each case moves the temporary folder into its own folder, so the fixed
// archive name never clashes between cases running at the same time.

#include "game_build/embedded_sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/scoped_environment.h"
#include "app/temp_folder.h"
#include "assets/text_encoding.h"
#include "doubles/tool_double_scenario.h"
#include "game_build/process_test_support.h"
#include "toolchain/toolchain_detection.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps line ends as they are on disk, which the byte comparison relies on. A file
  // that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  // An output stream does not create missing folders, so the parents come first. The unnamed
  // stream closes at the end of its statement, so the file is complete on return.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file the program packs, by entry name, with the path of its source
// (a generated list of "entry|source" lines).
std::map<std::string, fs::path> PackedSources() {
  std::map<std::string, fs::path> sources;
  std::ifstream in(fs::path(assets::Utf8ToWide(BM_GAME_SOURCE_LIST)));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first bar: "a/b.txt|C:/x/b.txt" has it at 7, giving the key "a/b.txt" and the
    // source "C:/x/b.txt". Lines without a bar are skipped, and a repeated entry keeps its last
    // source.
    const size_t bar = line.find('|');
    if (bar != std::string::npos) {
      sources[line.substr(0, bar)] = assets::Utf8ToWide(line.substr(bar + 1));
    }
  }
  return sources;
}

// The regular files below `root`, by forward-slash relative name.
std::map<std::string, std::string> TreeFiles(const fs::path& root) {
  // The names use forward slashes so that they can be looked up by the entry names of
  // PackedSources. Folders are left out, so an empty one does not change the counts.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string name = assets::PathToUtf8(fs::relative(entry.path(), root).generic_wstring());
    files[name] = ReadFile(entry.path());
  }
  return files;
}

class EmbeddedSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = temp_.path() / L"bin";
    // The space and the apostrophe make every archive path depend on correct quoting, for both
    // tools.
    tmp_ = temp_.path() / L"it's tmp";
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    env_.Set(L"PATH", bin_.native());
    env_.Set(L"TMP", tmp_.native());
    env_.Set(L"TEMP", tmp_.native());
    // Windows 10 and later keep a real tar.exe in System32, which process
    // creation finds before any folder on PATH.
    if (std::optional<fs::path> tar = FindOnPath(L"tar.exe")) {
      GTEST_SKIP() << "a system tar.exe shadows the stand-in: " << assets::PathToUtf8(*tar);
    }
  }

  // Puts (or, for nullptr, removes) the stand-ins on the search path.
  void PlaceTools(const ToolScenario* tar, const ToolScenario* powershell) {
    std::error_code ec;
    // Clearing the folder removes the tools of the previous round. Without it, the "PowerShell
    // leaves no marker" round would still find the tar.exe that exits with 2 from the round
    // before.
    fs::remove_all(bin_, ec);
    fs::create_directories(bin_);
    if (tar) {
      ASSERT_TRUE(InstallToolDouble(Tar(), *tar));
    }
    if (powershell) {
      ASSERT_TRUE(InstallToolDouble(PowerShell(), *powershell));
    }
  }

  bool Extract(const fs::path& dest) {
    // Starts each run with an empty log and error, so a case that extracts several times can
    // compare both exactly.
    log_.clear();
    error_.clear();
    return ExtractEmbeddedCleanRoomSources(
        dest, [this](const std::string& line) { log_.push_back(line); }, error_);
  }

  fs::path Tar() const { return bin_ / L"tar.exe"; }
  fs::path PowerShell() const { return bin_ / L"powershell.exe"; }
  // This must be the name the extraction itself uses. A check that the archive is gone would pass
  // with any wrong name; the command line comparisons are what tie the two together.
  fs::path Archive() const { return tmp_ / L"brackenmoore_cleanroom_src.zip"; }

  std::string TarCommand(const fs::path& dest) const {
    return "tar.exe -xmf \"" + assets::PathToUtf8(Archive()) + "\" -C \"" +
           assets::PathToUtf8(dest) + "\"";
  }

  static std::string Doubled(const fs::path& path) {
    // PowerShell reads two apostrophes inside single quotes as one, so "it's tmp" becomes "it''s
    // tmp". Other characters are copied unchanged.
    std::string text = assets::PathToUtf8(path);
    std::string out;
    for (char c : text) {
      if (c == '\'') out += c;
      out += c;
    }
    return out;
  }

  std::string PowerShellCommand(const fs::path& dest) const {
    // -LiteralPath takes the archive path as it is, while the destination goes through
    // WildcardPattern.Escape so that characters such as square brackets are not read as a pattern.
    return "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"Expand-Archive "
           "-LiteralPath '" +
           Doubled(Archive()) +
           "' -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape('" +
           Doubled(dest) + "')) -Force\"";
  }

  // The packed files arrived in `dest`, byte for byte.
  static void ExpectPackedTree(const fs::path& dest) {
    const std::map<std::string, fs::path> sources = PackedSources();
    // An unreadable or empty list would otherwise let the loop pass without comparing anything.
    ASSERT_FALSE(sources.empty());
    const std::map<std::string, std::string> files = TreeFiles(dest);
    // The loop goes over the packed entries and not over the files found, so extra files in the
    // destination pass here. Cases that care about extras compare the file counts as well.
    for (const auto& [entry, source] : sources) {
      SCOPED_TRACE(entry);
      const auto found = files.find(entry);
      ASSERT_NE(found, files.end());
      EXPECT_EQ(found->second, ReadFile(source));
    }
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its variables point
  // into.
  TempFolder temp_;
  ScopedEnvironment env_;
  fs::path bin_;
  fs::path tmp_;
  std::vector<std::string> log_;
  std::string error_;
};

TEST_F(EmbeddedSourcesTest, TarUnpacksTheProgramsArchive) {
  const ToolScenario unzip = ToolScenario().Unzip();
  // Installed only to be left alone: if PowerShell were started by mistake, the call would be
  // recorded and its error output would reach the log.
  const ToolScenario unexpected = ToolScenario().Err("not expected\r\n").Exit(1);
  PlaceTools(&unzip, &unexpected);
  const fs::path dest = temp_.path() / L"work space" / L"build_src";

  ASSERT_TRUE(Extract(dest)) << error_;
  EXPECT_TRUE(log_.empty());
  ExpectPackedTree(dest);
  // Equal counts, together with the entry check above, mean that nothing but the packed files was
  // unpacked.
  EXPECT_EQ(TreeFiles(dest).size(), PackedSources().size());
  const std::vector<ToolCall> calls = ReadToolCalls(Tar());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command_line, TarCommand(dest));
  EXPECT_EQ(calls[0].working_dir, assets::PathToUtf8(dest));
  EXPECT_TRUE(ReadToolCalls(PowerShell()).empty());
  EXPECT_FALSE(fs::exists(Archive()));
}

TEST_F(EmbeddedSourcesTest, UnpacksOverAnOlderTree) {
  const ToolScenario unzip = ToolScenario().Unzip();
  PlaceTools(&unzip, nullptr);
  const fs::path dest = temp_.path() / L"build_src";
  // Two of these four files share their names with packed entries and must be replaced; the other
  // two must survive, because extraction does not empty the destination.
  WriteFile(dest / L"brackenmoore_manifest.toml", "[project]\nname = \"old\"\n");
  WriteFile(dest / L"src" / L"main.cpp", "int main() { return 1; }\n");
  WriteFile(dest / L"src" / L"removed_since.cpp", "// an older tree's file\n");
  WriteFile(dest / L"local_game_data" / L"default.xex", "XEX2");

  ASSERT_TRUE(Extract(dest)) << error_;
  ExpectPackedTree(dest);
  EXPECT_EQ(ReadFile(dest / L"src" / L"removed_since.cpp"), "// an older tree's file\n");
  EXPECT_EQ(ReadFile(dest / L"local_game_data" / L"default.xex"), "XEX2");
  // Four files were there before and two of them are overwritten, which leaves two on top of the
  // packed ones.
  EXPECT_EQ(TreeFiles(dest).size(), PackedSources().size() + 2);
  EXPECT_FALSE(fs::exists(Archive()));
}

TEST_F(EmbeddedSourcesTest, FallsBackToPowerShellAndReportsTheLastExitCode) {
  // Expected only where tar.exe was started and did not deliver. When it is not on the search path
  // at all, PowerShell takes over without a log line.
  const auto fallback = [](int code) {
    return "[SETUP] tar.exe extraction failed (exit code " + std::to_string(code) +
           "); falling back to PowerShell Expand-Archive...";
  };
  const struct {
    const char* name;
    std::optional<ToolScenario> tar;         // nullopt: not on the search path
    std::optional<ToolScenario> powershell;  // nullopt: cannot be started
    bool ok;
    // Tool output and the program's own messages share one log, in the order they happen. Line
    // ends are stripped and blank lines dropped: the "\r\n" of the second case leaves no entry.
    std::vector<std::string> log;
    // The code comes from the last tool tried. When tar.exe exits with 2 and PowerShell cannot
    // start, the error says -1, not 2. An exit code of 0 can still be a failure if nothing was
    // unpacked.
    std::string error;
  } cases[] = {
      {"tar.exe missing", std::nullopt, ToolScenario().Unzip(), true, {}, ""},
      {"tar.exe leaves no marker",
       ToolScenario().Out("\r\n").Exit(0),
       ToolScenario().Unzip(),
       true,
       {fallback(0)},
       ""},
      {"both fail",
       ToolScenario().Err("tar.exe: Error opening archive\r\n").Exit(1),
       ToolScenario().Err("Expand-Archive : The path is not valid.\r\n").Exit(1),
       false,
       {"tar.exe: Error opening archive", fallback(1), "Expand-Archive : The path is not valid."},
       "Failed to extract embedded Clean-Room build sources (exit code 1)."},
      {"PowerShell cannot start",
       ToolScenario().Exit(2),
       std::nullopt,
       false,
       {fallback(2)},
       "Failed to extract embedded Clean-Room build sources (exit code -1)."},
      {"PowerShell leaves no marker",
       std::nullopt,
       ToolScenario().Exit(0),
       false,
       {},
       "Failed to extract embedded Clean-Room build sources (exit code 0)."},
  };
  // Numbers the destinations from "Bob's build 1" to "Bob's build 5", so files unpacked in one
  // round cannot satisfy the checks of a later one.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceTools(c.tar ? &*c.tar : nullptr, c.powershell ? &*c.powershell : nullptr);
    // An apostrophe reaches tar.exe as it is and PowerShell doubled.
    const fs::path dest = temp_.path() / (L"Bob's build " + std::to_wstring(++index));

    EXPECT_EQ(Extract(dest), c.ok);
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(error_, c.error);
    if (c.ok) ExpectPackedTree(dest);
    if (c.tar) {
      const std::vector<ToolCall> calls = ReadToolCalls(Tar());
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].command_line, TarCommand(dest));
    }
    if (c.powershell) {
      const std::vector<ToolCall> calls = ReadToolCalls(PowerShell());
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].command_line, PowerShellCommand(dest));
      EXPECT_EQ(calls[0].working_dir, assets::PathToUtf8(dest));
    }
    EXPECT_FALSE(fs::exists(Archive()));
  }
}

TEST_F(EmbeddedSourcesTest, WithoutATemporaryFolderTheArchiveGoesToTheCurrentFolder) {
  const ToolScenario unzip = ToolScenario().Unzip();
  PlaceTools(&unzip, nullptr);
  env_.Set(L"TMP", (temp_.path() / L"missing").native());
  env_.Set(L"TEMP", (temp_.path() / L"missing").native());
  const fs::path cwd = temp_.path() / L"current";
  fs::create_directories(cwd);
  // Declared in the test body, so it is undone before the fixture deletes its folder; Windows does
  // not remove a folder that is a process's current one.
  const ScopedCurrentFolder in_cwd(cwd);
  const fs::path dest = temp_.path() / L"build_src";

  ASSERT_TRUE(Extract(dest)) << error_;
  ExpectPackedTree(dest);
  const std::vector<ToolCall> calls = ReadToolCalls(Tar());
  ASSERT_EQ(calls.size(), 1u);
  // Index 2 is the archive, after "tar.exe" and "-xmf". Splitting the line first takes the quotes
  // off the path.
  EXPECT_EQ(Arguments(calls[0].command_line).at(2),
            assets::PathToUtf8(cwd / L"brackenmoore_cleanroom_src.zip"));
  // The destination lies outside this folder, so the archive is the one thing that could have been
  // left here.
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(EmbeddedSourcesTest, FailuresBeforeExtractionRunNothing) {
  const ToolScenario unzip = ToolScenario().Unzip();
  PlaceTools(&unzip, &unzip);

  const fs::path blocked = temp_.path() / L"blocked";
  // A folder cannot be created below a regular file, which makes creating the workspace fail.
  WriteFile(blocked, "a file where the workspace's parent should be");
  EXPECT_FALSE(Extract(blocked / L"build_src"));
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  // The rest is only required not to be empty, since its wording is not fixed here.
  EXPECT_EQ(error_.rfind("Failed to create build workspace directory: ", 0), 0u) << error_;
  EXPECT_GT(error_.size(), std::string("Failed to create build workspace directory: ").size());

  fs::create_directories(Archive());  // a folder where the archive should go
  EXPECT_FALSE(Extract(temp_.path() / L"build_src"));
  EXPECT_EQ(error_, "Failed to write temporary source archive: " + assets::PathToUtf8(Archive()));

  EXPECT_TRUE(ReadToolCalls(Tar()).empty());
  EXPECT_TRUE(ReadToolCalls(PowerShell()).empty());
}

}  // namespace
}  // namespace brackenmoore
