#include "app/command_line.h"

#include <gtest/gtest.h>

namespace brackenmoore {
namespace {

// One row holds the arguments and the complete expected result, so an option set by mistake fails
// as well as one that is missed. The three flags and the three strings are filled by position;
// swapping two of the same type still compiles.
struct ParseCase {
  const char* name;
  std::vector<std::wstring> args;
  bool check_env, prepare, play;
  std::wstring game, data, sdk;
  std::vector<std::wstring> forwarded;
};

TEST(CommandLineTest, ParsesFlagsValuesAndForwardedArguments) {
  const ParseCase cases[] = {
      {"no arguments", {}, false, false, false, L"", L"", L"", {}},
      {"flag order does not matter", {L"--play", L"--check-env"}, true, false, true, L"", L"", L"", {}},
      {"prepare with values",
       {L"--prepare", L"--game", L"C:\\g.iso", L"--data", L"D:\\d"},
       false, true, false, L"C:\\g.iso", L"D:\\d", L"", {}},
      {"value after equals sign", {L"--game=C:\\g.iso"}, false, false, false, L"C:\\g.iso", L"", L"", {}},
      {"long game option", {L"--game-path", L"C:\\g.iso"}, false, false, false, L"C:\\g.iso", L"", L"", {}},
      {"long game option with equals", {L"--game-path=C:\\g.iso"}, false, false, false, L"C:\\g.iso", L"", L"", {}},
      {"data as last argument is forwarded", {L"--data"}, false, false, false, L"", L"", L"", {L"--data"}},
      {"empty value after equals is forwarded", {L"--sdk="}, false, false, false, L"", L"", L"", {L"--sdk="}},
      {"value may look like a flag", {L"--game", L"--play"}, false, false, false, L"--play", L"", L"", {}},
      {"options are case-sensitive", {L"--GAME", L"x"}, false, false, false, L"", L"", L"", {L"--GAME", L"x"}},
      {"later option wins",
       {L"--sdk", L"A", L"--sdk=B", L"--data=X", L"--data", L"Y"},
       false, false, false, L"", L"Y", L"B", {}},
      {"forwarded in order",
       {L"--play", L"-windowed", L"--fullscreen=1"},
       false, false, true, L"", L"", L"", {L"-windowed", L"--fullscreen=1"}},
      {"prefix without equals is not the option", {L"--sdkx", L"--games=1"}, false, false, false, L"", L"", L"",
       {L"--sdkx", L"--games=1"}},
      {"value keeps later equals signs", {L"--data=a=b"}, false, false, false, L"", L"a=b", L"", {}},
  };
  for (const ParseCase& c : cases) {
    // The assertions below are shared by the rows, so the row's name is what tells a failure
    // apart.
    SCOPED_TRACE(c.name);
    const CommandLineOptions options = ParseCommandLine(c.args);
    EXPECT_EQ(options.check_env, c.check_env);
    EXPECT_EQ(options.prepare, c.prepare);
    EXPECT_EQ(options.play, c.play);
    EXPECT_EQ(options.game_path, std::filesystem::path(c.game));
    EXPECT_EQ(options.data_path, std::filesystem::path(c.data));
    EXPECT_EQ(options.sdk_path, std::filesystem::path(c.sdk));
    EXPECT_EQ(options.forwarded_args, c.forwarded);
  }
}

// On success the index must rest on the last argument used: it moves from 0 to 1 when the value is
// a separate argument, but stays at 2 for the joined form. A loop that then increments lands on
// the next unread argument in both cases.
TEST(CommandLineTest, MatchOptionValueAdvancesOnlyForSeparateValue) {
  const std::vector<std::wstring> args = {L"--sdk", L"C:\\sdk", L"--sdk=D:\\sdk", L"--sdk"};
  std::wstring value;
  std::size_t index = 0;
  ASSERT_TRUE(MatchOptionValue(args, index, L"--sdk", value));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(value, L"C:\\sdk");
  index = 2;
  ASSERT_TRUE(MatchOptionValue(args, index, L"--sdk", value));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(value, L"D:\\sdk");
  // The last --sdk has nothing after it. A failed match must leave both outputs alone, so the
  // value still holds D:\sdk from the match before.
  index = 3;
  EXPECT_FALSE(MatchOptionValue(args, index, L"--sdk", value));
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(value, L"D:\\sdk");
}

TEST(CommandLineTest, ModeOrderIsFixed) {
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    bool auto_launch_possible;
    RunMode expected;
  };
  const Case cases[] = {
      {"nothing opens the window", {}, false, RunMode::kWindow},
      {"automatic launch without flags", {}, true, RunMode::kAutoLaunch},
      {"check-env before play", {L"--play", L"--check-env"}, false, RunMode::kCheckEnv},
      {"check-env before prepare", {L"--prepare", L"--check-env"}, true, RunMode::kCheckEnv},
      {"prepare before play", {L"--play", L"--prepare"}, false, RunMode::kPrepare},
      {"play before automatic launch", {L"--play"}, true, RunMode::kPlay},
      {"play before remove", {L"--remove", L"--play"}, false, RunMode::kPlay},
      {"prepare before remove", {L"--remove", L"--prepare"}, false, RunMode::kPrepare},
      {"remove before automatic launch", {L"--remove", L"--data", L"D:\\x"}, true,
       RunMode::kRemove},
      {"forwarded arguments alone open the window", {L"-windowed"}, false, RunMode::kWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseRunMode(ParseCommandLine(c.args), c.auto_launch_possible), c.expected);
  }
}

// The comparison is on the exact text, without trimming or reading a number: "01" and "1 " are
// refused although both would parse as 1. A missing value is refused too.
TEST(CommandLineTest, LauncherMarkerIsExactlyOne) {
  EXPECT_TRUE(IsLauncherMarker(std::wstring(L"1")));
  for (const wchar_t* value : {L"yes", L"01", L"1 ", L" 1", L"true", L"2"}) {
    EXPECT_FALSE(IsLauncherMarker(std::wstring(value))) << value;
  }
  EXPECT_FALSE(IsLauncherMarker(std::nullopt));
}

TEST(CommandLineTest, QuotedArgumentsSplitBackUnchanged) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  };
  const Case cases[] = {
      {L"", L"\"\""},
      {L"plain", L"plain"},
      {L"C:\\no\\spaces\\", L"C:\\no\\spaces\\"},
      {L"with space", L"\"with space\""},
      {L"tab\there", L"\"tab\there\""},
      {L"C:\\Program Files\\x\\", L"\"C:\\Program Files\\x\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"a\\\\b c", L"\"a\\\\b c\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteWindowsArgument(c.arg), c.quoted);
  }
}

}  // namespace
}  // namespace brackenmoore
