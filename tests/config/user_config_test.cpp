/*
 * Checks the settings file in both directions: the exact bytes that saving writes, and the record
 * that loading makes out of hand-edited, damaged or differently encoded text. Expected files come
 * from FileWith and are compared byte by byte; loaded results are compared as whole records, so a
 * field changed by mistake shows up as well. Reading is forgiving: a line or value it cannot use
 * leaves the default or a fallback in place, and only a file that cannot be read gives no value.
 * Saving is all or nothing, which the tests check by looking for the old contents and for leftover
 * files in the folder.
 */
#include "config/user_config.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "assets/text_encoding.h"
#include "fixtures/temp_folder.h"

#ifdef __linux__
#include <signal.h>
#include <sys/resource.h>
#endif

// The tables name only the fields that differ from the defaults; GCC 12
// warns about designated initializers that leave the rest to their defaults.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace brackenmoore::config {

// Readable failure output for whole-record comparisons.
void PrintTo(const UserConfig& c, std::ostream* os) {
  *os << "{source_path=" << c.source_path << " data_dir=" << c.data_dir
      << " mount_mode=" << MountModeCode(c.mount_mode) << " fps_mode=" << FpsModeCode(c.fps_mode)
      << " aspect_ratio=" << AspectRatioModeCode(c.aspect_ratio)
      << " language=" << GameLanguageCode(c.language) << " resolution_scale=" << c.resolution_scale
      << "}";
}

namespace {

namespace fs = std::filesystem;

// Everything happens in one temporary folder. WriteFile and ReadFile move raw bytes, LoadText runs
// a text through the real loader, and Entries shows whether saving left anything behind.
class UserConfigFileTest : public ::testing::Test {
 protected:
  fs::path WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The unnamed stream is destroyed at the end of the statement, so the file is closed before
    // its path is returned. Passing the length keeps NUL bytes, which the UTF-16 texts contain.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static std::string ReadFile(const fs::path& path) {
    // Binary mode keeps CR LF pairs visible to the comparison. A missing file reads as an empty
    // string.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // The order of the names is unspecified, so a test that expects more than one has to sort them.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  UserConfig LoadText(const std::string& text) {
    const std::optional<UserConfig> config = LoadUserConfig(WriteFile("config.toml", text));
    // A failed load is recorded as a test failure and replaced by defaults, so a table test
    // continues with its next row.
    EXPECT_TRUE(config.has_value());
    return config.value_or(UserConfig{});
  }

  // dir_ refers into temp_, and members are initialized in the order of declaration, so temp_ has
  // to stay first.
  fixtures::TempFolder temp_{"bm-user-config-"};
  const fs::path& dir_ = temp_.path();
};

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  // The inner += returns text itself, so the line end is added to it as well. The last line gets
  // one too, as in the saved file.
  for (std::string_view line : lines) (text += line) += "\r\n";
  return text;
}

// Builds the whole file from its seven values. Nothing is escaped here: a caller expecting say
// "hi" passes it with the backslashes already in place. The scale is the one value written without
// quotes.
std::string FileWith(std::string_view source, std::string_view data, std::string_view mount,
                     std::string_view fps, std::string_view aspect, std::string_view language,
                     std::string_view scale) {
  const auto quoted = [](std::string_view key, std::string_view value) {
    return std::string(key) + " = \"" + std::string(value) + "\"";
  };
  return Lines({"# BrackenmooreRecomp - Local User Configuration (Bring Your Own Game)",
                "# This file references your own local Brackenmoore Xbox 360 copy.",
                "# Do not commit this file or any game assets to Git.", "", "[assets]",
                quoted("source_path", source), quoted("data_dir", data),
                quoted("mount_mode", mount), "", "[gameplay]", quoted("fps_mode", fps),
                quoted("aspect_ratio", aspect), quoted("language", language),
                "resolution_scale = " + std::string(scale)});
}

TEST_F(UserConfigFileTest, WritesTheExactFile) {
  struct Case {
    const char* name;
    UserConfig config;
    std::string expected;
  };
  // Bad values are corrected while writing: a scale of 9 becomes 4, -5 becomes 1, and a number
  // that belongs to no enumerator is written as that setting's default. A line feed becomes \n
  // because it would otherwise split the value over two lines; a tab does no such harm and is
  // written as it is.
  const Case cases[] = {
      {"defaults", UserConfig{}, FileWith("", "", "disc_image", "original", "16:9", "en", "1")},
      {"every option changed",
       UserConfig{.source_path = "/games/brackenmoore.iso",
                  .data_dir = "/games/local data",
                  .mount_mode = MountMode::kExtract,
                  .fps_mode = FpsMode::kUnlimited,
                  .aspect_ratio = AspectRatioMode::k21x9,
                  .language = GameLanguage::kItalian,
                  .resolution_scale = 3},
       FileWith("/games/brackenmoore.iso", "/games/local data", "extract", "unlimited", "21:9",
                "it", "3")},
      {"quotes escaped, scale clamped high",
       UserConfig{.source_path = "say \"hi\"", .resolution_scale = 9},
       FileWith("say \\\"hi\\\"", "", "disc_image", "original", "16:9", "en", "4")},
      {"line feed escaped so the value stays on its line", UserConfig{.source_path = "a\nb\tc"},
       FileWith("a\\nb\tc", "", "disc_image", "original", "16:9", "en", "1")},
      {"values outside the enumerations fall back",
       UserConfig{.mount_mode = static_cast<MountMode>(5),
                  .fps_mode = static_cast<FpsMode>(-1),
                  .aspect_ratio = static_cast<AspectRatioMode>(17),
                  .language = static_cast<GameLanguage>(2),
                  .resolution_scale = -5},
       FileWith("", "", "disc_image", "original", "16:9", "en", "1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "config.toml";
    std::string error;
    ASSERT_TRUE(SaveUserConfig(path, c.config, &error)) << error;
    // The same text must come from three places: the saved file, UserConfigText, and a save and
    // load in a row. The last is compared as text because the records may differ; a scale of 9
    // comes back as 4.
    EXPECT_EQ(ReadFile(path), c.expected);
    EXPECT_EQ(UserConfigText(c.config), c.expected);
    // What we write reads back as the same file.
    EXPECT_EQ(UserConfigText(LoadUserConfig(path).value_or(UserConfig{})), c.expected);
  }
  // Saving goes through a temporary file, and after five saves none may be left.
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.toml"});
}

// `text` (ASCII or UTF-8) as Notepad saves it as "Unicode": UTF-16 after its
// byte-order mark, little endian unless `big_endian`.
std::string Utf16File(std::string_view text, bool big_endian = false) {
  // The text has to be complete, valid UTF-8, since continuation bytes are used unchecked. Each
  // round of the loop decodes one character and appends one or two UTF-16 units.
  std::u16string units;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The lead byte gives up its length bits here and every further byte adds six bits. For ë,
    // bytes C3 AB: C3 & 1F = 3, then 3 << 6 | 2B = EB.
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    for (size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    // Characters beyond 16 bits need a surrogate pair. For U+1F600 the remainder is F600: its
    // upper ten bits, 3D, give D83D and its lower ten, 200, give DE00.
    if (c >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : units) {
    // For plain ASCII text the high byte is 0. Appending single characters keeps it, where
    // appending a C string would stop there.
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

TEST_F(UserConfigFileTest, FollowsTheReadingRules) {
  struct Case {
    const char* name;
    // Raw file contents, not always valid text. In the lone surrogate row the two bytes 00 D8 need
    // an explicit length because the first is NUL, substr(2) removes the second byte-order mark,
    // and the final x leaves half a unit. The surrogate is read as U+FFFD and the odd byte is
    // dropped.
    std::string text;
    // Fields a row does not name must keep their defaults, so {} means that nothing in the text
    // was accepted.
    UserConfig expected;
  };
  // Some rows look surprising but are intended. In double quotes an unknown escape loses its
  // backslash, so \G gives G, while \n and \t become a line feed and a tab; a backslash just
  // before the closing quote stays. A # protects nothing in single quotes: 'a#b' is cut to 'a,
  // which no longer has a closing quote and so keeps the first one. A section line without its
  // closing bracket is skipped, and the keys after it still count as standing before any section.
  const Case cases[] = {
      {"empty file", "", {}},
      {"our own file",
       FileWith("/g/a.iso", "/g/d", "extract", "60", "auto", "de", "2"),
       {.source_path = "/g/a.iso",
        .data_dir = "/g/d",
        .mount_mode = MountMode::kExtract,
        .fps_mode = FpsMode::k60Fps,
        .aspect_ratio = AspectRatioMode::kAuto,
        .language = GameLanguage::kGerman,
        .resolution_scale = 2}},
      {"bare path, no section",
       "source_path = C:\\Games\\b.iso\n",
       {.source_path = "C:\\Games\\b.iso"}},
      {"keys before any section serve both sections",
       "fps_mode = 60\ngame_path = 'x.iso'\ngame_root = y\n",
       {.source_path = "x.iso", .data_dir = "y", .fps_mode = FpsMode::k60Fps}},
      {"keys of the other section are ignored",
       "[assets]\nfps_mode = 60\n[gameplay]\nsource_path = x\ndata_dir = y\n",
       {}},
      {"unknown section, and section names are case-sensitive",
       "[Gameplay]\nfps_mode = 60\n[other]\nsource_path = x\n",
       {}},
      {"spaces inside the brackets",
       "[  gameplay  ]\nlanguage = fr\n",
       {.language = GameLanguage::kFrench}},
      {"empty section name serves both sections",
       "[assets]\n[]\nlanguage = es\n",
       {.language = GameLanguage::kSpanish}},
      {"keys are case-sensitive", "FPS_MODE = 60\nSource_Path = x\n", {}},
      {"a later line wins", "language = de\nlanguage = it\n", {.language = GameLanguage::kItalian}},
      {"mount_mode is case-sensitive", "mount_mode = \"Extract\"\n", {}},
      {"other values fold case",
       "fps_mode = \"60FPS\"\naspect_ratio = ULTRAWIDE\n",
       {.fps_mode = FpsMode::k60Fps, .aspect_ratio = AspectRatioMode::k21x9}},
      {"# inside double quotes is kept", "source_path = \"a#b\"  # note\n", {.source_path = "a#b"}},
      {"# cuts a single-quoted value", "source_path = 'a#b'\n", {.source_path = "'a"}},
      {"an escaped quote does not end the quotes",
       "source_path = \"a\\\"#b\"\n",
       {.source_path = "a\"#b"}},
      {"double quotes resolve backslashes",
       "source_path = \"C:\\Games\\new\\tools\\\\x\\\"\n",
       {.source_path = "C:Games\new\tools\\x\\"}},
      {"single quotes and bare values keep backslashes",
       "source_path = 'C:\\new\\tools'\ndata_dir = C:\\new\\tools\n",
       {.source_path = "C:\\new\\tools", .data_dir = "C:\\new\\tools"}},
      {"CR LF lines, tabs and indentation",
       "\t fps_mode\t=\t60 \r\n  [gameplay]\r\nlanguage=de\r\n",
       {.fps_mode = FpsMode::k60Fps, .language = GameLanguage::kGerman}},
      {"value splits at the first =", "source_path = a=b\n", {.source_path = "a=b"}},
      {"lines without a key or = are skipped",
       "[assets\nnothing here\n= x\nlanguage = 4\n",
       {.language = GameLanguage::kFrench}},
      {"a lone quote is a bare value", "source_path = \"\n", {.source_path = "\""}},
      {"a Ctrl-Z byte does not end the file",
       "\x1a\nlanguage = it\n",
       {.language = GameLanguage::kItalian}},
      // Notepad's encodings, for a file the user edited by hand.
      {"a UTF-8 byte-order mark before the first key",
       "\xEF\xBB\xBF"
       "language = de\nfps_mode = 60\n",
       {.fps_mode = FpsMode::k60Fps, .language = GameLanguage::kGerman}},
      {"a UTF-8 byte-order mark before our own file",
       "\xEF\xBB\xBF" + FileWith("/g/a.iso", "/g/d", "extract", "60", "auto", "de", "2"),
       {.source_path = "/g/a.iso",
        .data_dir = "/g/d",
        .mount_mode = MountMode::kExtract,
        .fps_mode = FpsMode::k60Fps,
        .aspect_ratio = AspectRatioMode::kAuto,
        .language = GameLanguage::kGerman,
        .resolution_scale = 2}},
      {"a byte-order mark later in the file is text",
       "language = de\n\xEF\xBB\xBF"
       "fps_mode = 60\n",
       {.language = GameLanguage::kGerman}},
      {"UTF-16 little endian with its mark",
       Utf16File(
           FileWith("/Spiele/Zo\u00eb \U0001F600.iso", "/g/d", "extract", "60", "auto", "de", "2")),
       {.source_path = assets::Utf8ToPath("/Spiele/Zo\u00eb \U0001F600.iso"),
        .data_dir = "/g/d",
        .mount_mode = MountMode::kExtract,
        .fps_mode = FpsMode::k60Fps,
        .aspect_ratio = AspectRatioMode::kAuto,
        .language = GameLanguage::kGerman,
        .resolution_scale = 2}},
      {"UTF-16 big endian with its mark",
       Utf16File("[gameplay]\r\nlanguage = it\r\nresolution_scale = 3\r\n", true),
       {.language = GameLanguage::kItalian, .resolution_scale = 3}},
      {"UTF-16 with a lone surrogate and an odd last byte",
       Utf16File("source_path = \"a") + std::string("\x00\xD8", 2) +
           Utf16File("b\"\nlanguage = fr\n").substr(2) + "x",
       {.source_path = assets::Utf8ToPath("a\xEF\xBF\xBD"
                                          "b"),
        .language = GameLanguage::kFrench}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadText(c.text), c.expected);
  }
}

// Hand edits a rewrite would drop are named, and the old file is kept as
// config.toml.bak; a file the program wrote itself, or the same settings in
// the user's own spelling, is rewritten with no copy.
TEST_F(UserConfigFileTest, EditsARewriteWouldDropAreKeptInACopy) {
  const struct {
    const char* name;
    std::string text;
    // In the order reported, which is not the order in the file: comments first, then values that
    // were reset, and after them the unknown key, the section and the unusable line. A comment
    // behind a value is quoted with its whole line, and the value is listed again if it was
    // invalid too.
    std::vector<std::string> losses;
  } cases[] = {
      {"written by the program", UserConfigText(UserConfig{}), {}},
      {"the same settings, spelled by hand",
       Lines({"[assets]", "mount_mode='extract'", "[gameplay]", "fps_mode = 60",
              "Language = \"DE\"", "language = German", "resolution_scale=3", "", "  "}),
       {"unknown key Language"}},
      {"comments, an unknown key and invalid values",
       Lines({"# my settings", "[assets]", "mount_mode = \"x\"  # was extract",
              "[gameplay]", "resolution_scale = 7", "fov = 90", "aspect_ratio = \"21:9\"",
              "[mods]", "enabled = true", "nonsense"}),
       {"comment \"# my settings\"", "comment \"mount_mode = \"x\"  # was extract\"",
        "mount_mode = \"x\" (reset to disc_image)", "resolution_scale = 7 (reset to 4)",
        "unknown key fov", "section [mods]", "line \"nonsense\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = WriteFile("config.toml", c.text);
    // A copy from an earlier row would otherwise satisfy or break the existence check. Removing a
    // file that is not there is no error.
    fs::remove(dir_ / "config.toml.bak");
    std::vector<std::string> losses;
    std::string error;
    EXPECT_TRUE(KeepConfigBeforeRewrite(path, losses, &error)) << error;
    EXPECT_EQ(losses, c.losses);
    EXPECT_EQ(fs::exists(dir_ / "config.toml.bak"), !c.losses.empty());
    if (!c.losses.empty()) {
      EXPECT_EQ(ReadFile(dir_ / "config.toml.bak"), c.text);
    }
    // The function only makes the copy; rewriting the file is left to the caller.
    EXPECT_EQ(ReadFile(path), c.text);
  }
  // A file that cannot be read loses nothing.
  EXPECT_EQ(ConfigRewriteLosses(dir_ / "missing.toml"), std::vector<std::string>{});
}

TEST_F(UserConfigFileTest, ReadsResolutionScale) {
  struct Case {
    const char* value;
    std::int32_t expected;
  };
  // Leading digits are read and the rest ignored, then the result is limited to 1 to 4: 9k gives 9
  // and then 4. A number too large for 32 bits is no number at all, so 2147483647 gives 4 but
  // 2147483648 gives 1. In "- 2" the space separates sign and digit, so nothing is read and the
  // default 1 stays.
  const Case cases[] = {
      {"3", 3},           {"0", 1},
      {"-2", 1},          {"7", 4},
      {"+2", 2},          {"2x", 2},
      {"9k", 4},          {"\" 3\"", 3},
      {"abc", 1},         {"", 1},
      {"- 2", 1},         {"2147483647", 4},
      {"2147483648", 1},  {"-2147483648", 1},
      {"-2147483649", 1}, {"99999999999999999999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LoadText(std::string("resolution_scale = ") + c.value + "\n").resolution_scale,
              c.expected);
  }
}

// Each table maps spellings to values, including texts that match nothing and end at the fallback.
// The second check in each loop turns the value into the code that gets saved and parses it again,
// so no saved code can be read back as a different setting.
TEST(UserConfigCodesTest, ParsesEverySpellingAndRoundTripsEveryCode) {
  // 0 means unlimited here, while an empty text falls back to the original rate.
  const std::pair<const char*, FpsMode> fps[] = {
      {"60", FpsMode::k60Fps},
      {"60FPS", FpsMode::k60Fps},
      {"Unlimited", FpsMode::kUnlimited},
      {"uncapped", FpsMode::kUnlimited},
      {"0", FpsMode::kUnlimited},
      {"original", FpsMode::kOriginal30},
      {"30", FpsMode::kOriginal30},
      {"", FpsMode::kOriginal30},
  };
  for (const auto& [text, value] : fps) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseFpsMode(text), value);
    EXPECT_EQ(ParseFpsMode(FpsModeCode(value)), value);
  }
  // 4:3 is not supported and stands for any unknown ratio: it gives 16:9.
  const std::pair<const char*, AspectRatioMode> aspect[] = {
      {"auto", AspectRatioMode::kAuto},      {"STRETCH", AspectRatioMode::kAuto},
      {"16:9", AspectRatioMode::k16x9},      {"16x9", AspectRatioMode::k16x9},
      {"16:10", AspectRatioMode::k16x10},    {"16X10", AspectRatioMode::k16x10},
      {"21:9", AspectRatioMode::k21x9},      {"21x9", AspectRatioMode::k21x9},
      {"UltraWide", AspectRatioMode::k21x9}, {"32:9", AspectRatioMode::k32x9},
      {"32x9", AspectRatioMode::k32x9},      {"4:3", AspectRatioMode::k16x9},
  };
  for (const auto& [text, value] : aspect) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseAspectRatioMode(text), value);
    EXPECT_EQ(ParseAspectRatioMode(AspectRatioModeCode(value)), value);
  }
  // Numbers are accepted next to names, but not in a row without gaps: German starts at 3, and
  // both 1 and 2 give English, as does the unknown jp.
  const std::pair<const char*, GameLanguage> language[] = {
      {"en", GameLanguage::kEnglish},      {"2", GameLanguage::kEnglish},
      {"1", GameLanguage::kEnglish},       {"jp", GameLanguage::kEnglish},
      {"DE", GameLanguage::kGerman},       {"ger", GameLanguage::kGerman},
      {"German", GameLanguage::kGerman},   {"3", GameLanguage::kGerman},
      {"fr", GameLanguage::kFrench},       {"fra", GameLanguage::kFrench},
      {"french", GameLanguage::kFrench},   {"4", GameLanguage::kFrench},
      {"es", GameLanguage::kSpanish},      {"spa", GameLanguage::kSpanish},
      {"spanish", GameLanguage::kSpanish}, {"5", GameLanguage::kSpanish},
      {"it", GameLanguage::kItalian},      {"ita", GameLanguage::kItalian},
      {"ITALIAN", GameLanguage::kItalian}, {"6", GameLanguage::kItalian},
  };
  for (const auto& [text, value] : language) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseGameLanguage(text), value);
    EXPECT_EQ(ParseGameLanguage(GameLanguageCode(value)), value);
  }
  // Only the codes themselves are tried, because mount_mode accepts no other case, as the reading
  // rules above show.
  EXPECT_EQ(ParseMountMode(MountModeCode(MountMode::kExtract)), MountMode::kExtract);
  EXPECT_EQ(ParseMountMode(MountModeCode(MountMode::kDiscImage)), MountMode::kDiscImage);
}

TEST_F(UserConfigFileTest, WindowsPathRoundTrips) {
  // The paths need not exist, since they are only stored. The first has quotes that need escaping;
  // the second ends in a separator, which must survive.
  const UserConfig config{.source_path = fs::path("C:\\Games\\Brackenmoore \"GOTY\"\\game.iso"),
                          .data_dir = fs::path("D:\\Local\\data\\")};
  const fs::path path = dir_ / "config.toml";
  ASSERT_TRUE(SaveUserConfig(path, config));
  const std::string text = ReadFile(path);
#ifdef _WIN32
  // On Windows separators are written as forward slashes, so no backslash has to be escaped and
  // the only ones in the file belong to the quotes.
  EXPECT_NE(text.find("source_path = \"C:/Games/Brackenmoore \\\"GOTY\\\"/game.iso\"\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("data_dir = \"D:/Local/data/\"\r\n"), std::string::npos) << text;
#else
  // Here a backslash is an ordinary character of the name, so it is escaped.
  EXPECT_NE(text.find("data_dir = \"D:\\\\Local\\\\data\\\\\"\r\n"), std::string::npos) << text;
#endif
  const std::optional<UserConfig> loaded = LoadUserConfig(path);
  ASSERT_TRUE(loaded.has_value());
  // On Windows the loaded path has forward slashes and the original backslashes. Paths are
  // compared by their elements, so the two are still equal.
  EXPECT_EQ(*loaded, config);
  EXPECT_EQ(loaded->source_path.lexically_normal(), config.source_path.lexically_normal());
}

TEST_F(UserConfigFileTest, SaveReplacesAnExistingFileCompletely) {
  // The old contents are much longer than the new text, so writing over them without shortening
  // the file would leave a tail of x.
  const fs::path path = WriteFile("config.toml", std::string(5000, 'x'));
  const UserConfig config{.language = GameLanguage::kGerman};
  ASSERT_TRUE(SaveUserConfig(path, config));
  EXPECT_EQ(ReadFile(path), UserConfigText(config));
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.toml"});

  // Missing parent folders are created.
  const fs::path nested = dir_ / "a" / "b" / "config.toml";
  ASSERT_TRUE(SaveUserConfig(nested, config));
  EXPECT_EQ(LoadUserConfig(nested), config);
}

TEST_F(UserConfigFileTest, FailedSaveKeepsTheOldFileAndSaysWhy) {
  std::string error;
  // The parent "folder" is a file, so nothing can be created below it.
  const fs::path blocked = WriteFile("file", "old") / "config.toml";
  EXPECT_FALSE(SaveUserConfig(blocked, UserConfig{}, &error));
  EXPECT_EQ(error, "Failed to write configuration file: " + assets::PathToUtf8(blocked));

  // The target is a folder: the temporary file is written but cannot replace it.
  const fs::path folder = dir_ / "config.toml";
  // The sub-folder keeps config.toml from being empty, so it cannot be swapped for a file even
  // where an empty folder could be.
  fs::create_directories(folder / "keep");
  // Without this the message of the first failure would still be there, and the check could not
  // tell whether the second one wrote its own.
  error.clear();
  EXPECT_FALSE(SaveUserConfig(folder, UserConfig{}, &error));
  EXPECT_EQ(error, "Failed to write configuration file: " + assets::PathToUtf8(folder));
  EXPECT_TRUE(fs::is_directory(folder / "keep"));
  EXPECT_EQ(ReadFile(dir_ / "file"), "old");
  // Two names are expected, so they are sorted first. A temporary file left by the failed save
  // would be a third.
  std::vector<std::string> entries = Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"config.toml", "file"}));
}

#ifdef __linux__
// A write that fails midway (here: the file size limit, as a full disk would)
// leaves the previous settings byte for byte and no temporary file.
TEST_F(UserConfigFileTest, WriteFailingMidwayKeepsTheOldFile) {
  // The old and new texts differ in their path, so a file that was replaced, even in part, would
  // be noticed.
  const std::string old_text = UserConfigText(UserConfig{.source_path = "/old/game.iso"});
  const fs::path path = WriteFile("config.toml", old_text);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Copying the saved limits keeps the hard limit as it was. A process may raise its soft limit
  // again up to the hard one, which the restore below depends on.
  rlimit small = saved;
  // 100 bytes are fewer than the first two header lines, so the write begins and then fails
  // partway.
  small.rlim_cur = 100;
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error the program can handle.
  auto* const previous_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  // The result is kept and checked later. Limit and signal handler apply to the whole test
  // process, so both are restored before any check can fail and print or write something.
  const bool saved_ok = SaveUserConfig(path, UserConfig{.source_path = "/new/game.iso"}, &error);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous_handler);

  EXPECT_FALSE(saved_ok);
  EXPECT_EQ(error, "Failed to write configuration file: " + path.string());
  EXPECT_EQ(ReadFile(path), old_text);
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.toml"});
}
#endif

TEST_F(UserConfigFileTest, UnreadableFileGivesNoValue) {
  std::string error;
  const fs::path missing = dir_ / "missing.toml";
  EXPECT_EQ(LoadUserConfig(missing, &error), std::nullopt);
  EXPECT_EQ(error, "Configuration file not found: " + assets::PathToUtf8(missing));
  // A folder exists but cannot be read as a file, so it gives no value either. The error argument
  // may be left out.
  EXPECT_EQ(LoadUserConfig(dir_), std::nullopt);
}

// Paths are stored as UTF-8, so every path reads back exactly; files that
// earlier versions wrote in the process code page still read.
TEST_F(UserConfigFileTest, PathsAreUtf8AndOldCodePageFilesStillRead) {
  const fs::path path = dir_ / "config.toml";
#ifdef _WIN32
  // Accented Latin, a curly quote, Japanese and an emoji together fit in no single Western or
  // Japanese code page, so this path survives only if it is stored as UTF-8.
  const fs::path foreign(L"C:\\Spiele \u00e9\u2019\\\u65e5\u672c\U0001F600\\game.iso");
  ASSERT_TRUE(SaveUserConfig(path, UserConfig{.source_path = foreign}));
  EXPECT_NE(ReadFile(path).find("source_path = \"C:/Spiele \xc3\xa9\xe2\x80\x99/"
                                "\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80/game.iso\""),
            std::string::npos);
  // The file holds forward slashes, so the expected path is built from the generic form.
  EXPECT_EQ(LoadUserConfig(path)->source_path, fs::path(foreign.generic_wstring()));

  // Byte E9 is é in code page 1252 but may be another character elsewhere, so the check runs only
  // where that page is active.
  if (GetACP() == 1252) {
    // "é" as one Western code-page byte, not valid UTF-8.
    EXPECT_EQ(LoadText("source_path = \"C:/Spiele \xe9/game.iso\"\n").source_path,
              fs::path(L"C:/Spiele \u00e9/game.iso"));
  }
#else
  const fs::path foreign("/Spiele \xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/game.iso");
  ASSERT_TRUE(SaveUserConfig(path, UserConfig{.source_path = foreign}));
  EXPECT_EQ(LoadUserConfig(path)->source_path, foreign);
  // Bytes valid in neither form: each byte of a broken sequence becomes "?".
  EXPECT_EQ(LoadText("source_path = \"/g/\xff\xc3|\xc3\xa9\xe2\x82\"\n").source_path,
            fs::path("/g/??|\xc3\xa9??"));
#endif
}

}  // namespace
}  // namespace brackenmoore::config
