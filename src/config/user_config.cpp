#include "config/user_config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>

#include "assets/text_encoding.h"

namespace brackenmoore::config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Paths are stored as UTF-8, as TOML files are, so any path Windows can hold
// reads back exactly. Files from earlier versions held the process code page;
// a value that is not valid UTF-8 is read that way. A byte sequence invalid
// in both becomes "?", which can never be part of a Windows file name, so
// such a path fails plainly in the game instead of naming some other file.
fs::path StoredTextToPath(std::string_view text) {
  if (assets::IsValidUtf8(text)) return assets::Utf8ToPath(text);
  if (std::optional<fs::path> path = assets::NarrowToPath(text)) return *path;
  fs::path::string_type out;
  for (size_t i = 0; i < text.size();) {
    // No code page has characters longer than four bytes, and no character's
    // leading bytes form a valid character on their own, so the shortest
    // prefix that converts is the next character.
    bool converted = false;
    for (size_t length = 1; length <= 4 && i + length <= text.size(); ++length) {
      if (std::optional<fs::path> piece = assets::NarrowToPath(text.substr(i, length))) {
        out += piece->native();
        i += length;
        converted = true;
        break;
      }
    }
    if (!converted) {
      out += static_cast<fs::path::value_type>('?');
      ++i;
    }
  }
  return fs::path(std::move(out));
}

// Everything after a "#" that is not inside double quotes. Single quotes do
// not protect a "#", as the game's reader does not treat them specially here.
std::string_view CutComment(std::string_view line) {
  bool in_quotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quotes && c == '\\') {
      ++i;
    } else if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == '#' && !in_quotes) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Decimal with the usual string-to-integer rules; no value when there are no
// digits or the number does not fit in 32 bits.
std::optional<std::int32_t> ParseDecimal32(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && kWhitespace.find(text[i]) != std::string_view::npos) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits_start = i;
  std::int64_t magnitude = 0;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  if (i == digits_start) return std::nullopt;
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void ApplyKey(std::string_view section, std::string_view key, const std::string& value,
              UserConfig& config) {
  if (section == "assets" || section.empty()) {
    if (key == "source_path" || key == "game_path") {
      config.source_path = StoredTextToPath(value);
    } else if (key == "data_dir" || key == "game_root") {
      config.data_dir = StoredTextToPath(value);
    } else if (key == "mount_mode") {
      config.mount_mode = ParseMountMode(value);
    }
  }
  if (section == "gameplay" || section.empty()) {
    if (key == "fps_mode") {
      config.fps_mode = ParseFpsMode(value);
    } else if (key == "aspect_ratio") {
      config.aspect_ratio = ParseAspectRatioMode(value);
    } else if (key == "language") {
      config.language = ParseGameLanguage(value);
    } else if (key == "resolution_scale") {
      const std::optional<std::int32_t> scale = ParseDecimal32(value);
      config.resolution_scale = scale ? ClampResolutionScale(*scale) : 1;
    }
  }
}

// A name beside the target that no other save picks at the same time.
fs::path TemporaryPathBeside(const fs::path& target) {
  static std::atomic<std::uint32_t> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string suffix =
      ".tmp-" + std::to_string(stamp) + "-" + std::to_string(counter.fetch_add(1));
  fs::path temporary = target;
  temporary += suffix;
  return temporary;
}

bool WriteWholeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return false;
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes reach the disk only at close; a full disk shows up there.
  file.close();
  return !file.fail();
}

// The file's text as UTF-8. Editors add a byte-order mark: Notepad writes
// one before UTF-8 text, which is dropped, and saves "Unicode" as UTF-16
// after its mark, which is decoded (an unpaired surrogate, or an odd last
// byte, as U+FFFD). Without a mark the bytes are taken as they are.
std::string ConfigFileText(const std::string& bytes) {
  const auto starts_with = [&bytes](std::string_view mark) {
    return bytes.compare(0, mark.size(), mark) == 0;
  };
  if (starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  const bool little_endian = starts_with("\xFF\xFE");
  if (!little_endian && !starts_with("\xFE\xFF")) return bytes;

  const auto unit_at = [&bytes, little_endian](size_t at) {
    const auto low = static_cast<unsigned char>(bytes[little_endian ? at : at + 1]);
    const auto high = static_cast<unsigned char>(bytes[little_endian ? at + 1 : at]);
    return static_cast<char32_t>(low | (high << 8));
  };
  std::string text;
  text.reserve(bytes.size() / 2);
  const auto append = [&text](char32_t c) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  constexpr char32_t kReplacement = 0xFFFD;
  size_t at = 2;
  for (; at + 1 < bytes.size(); at += 2) {
    const char32_t unit = unit_at(at);
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < bytes.size()) {
      const char32_t next = unit_at(at + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        at += 2;
        continue;
      }
    }
    append(unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  if (at < bytes.size()) append(kReplacement);
  return text;
}

}  // namespace

MountMode ParseMountMode(std::string_view text) {
  // The game compares this one case-sensitively.
  return text == "extract" ? MountMode::kExtract : MountMode::kDiscImage;
}

FpsMode ParseFpsMode(std::string_view text) {
  const std::string lower = AsciiLower(text);
  if (lower == "60" || lower == "60fps") return FpsMode::k60Fps;
  if (lower == "unlimited" || lower == "uncapped" || lower == "0") return FpsMode::kUnlimited;
  return FpsMode::kOriginal30;
}

AspectRatioMode ParseAspectRatioMode(std::string_view text) {
  const std::string lower = AsciiLower(text);
  if (lower == "auto" || lower == "stretch") return AspectRatioMode::kAuto;
  if (lower == "16:10" || lower == "16x10") return AspectRatioMode::k16x10;
  if (lower == "21:9" || lower == "21x9" || lower == "ultrawide") return AspectRatioMode::k21x9;
  if (lower == "32:9" || lower == "32x9") return AspectRatioMode::k32x9;
  return AspectRatioMode::k16x9;
}

GameLanguage ParseGameLanguage(std::string_view text) {
  const std::string lower = AsciiLower(text);
  if (lower == "de" || lower == "ger" || lower == "german" || lower == "3") {
    return GameLanguage::kGerman;
  }
  if (lower == "fr" || lower == "fra" || lower == "french" || lower == "4") {
    return GameLanguage::kFrench;
  }
  if (lower == "es" || lower == "spa" || lower == "spanish" || lower == "5") {
    return GameLanguage::kSpanish;
  }
  if (lower == "it" || lower == "ita" || lower == "italian" || lower == "6") {
    return GameLanguage::kItalian;
  }
  return GameLanguage::kEnglish;
}

std::string_view MountModeCode(MountMode mode) {
  return mode == MountMode::kExtract ? "extract" : "disc_image";
}

std::string_view FpsModeCode(FpsMode mode) {
  switch (mode) {
    case FpsMode::k60Fps:
      return "60";
    case FpsMode::kUnlimited:
      return "unlimited";
    default:
      return "original";
  }
}

std::string_view AspectRatioModeCode(AspectRatioMode mode) {
  switch (mode) {
    case AspectRatioMode::kAuto:
      return "auto";
    case AspectRatioMode::k16x10:
      return "16:10";
    case AspectRatioMode::k21x9:
      return "21:9";
    case AspectRatioMode::k32x9:
      return "32:9";
    default:
      return "16:9";
  }
}

std::string_view GameLanguageCode(GameLanguage language) {
  switch (language) {
    case GameLanguage::kGerman:
      return "de";
    case GameLanguage::kFrench:
      return "fr";
    case GameLanguage::kSpanish:
      return "es";
    case GameLanguage::kItalian:
      return "it";
    default:
      return "en";
  }
}

std::int32_t ClampResolutionScale(std::int32_t scale) {
  return std::clamp<std::int32_t>(scale, 1, 4);
}

std::string EscapeTomlString(const fs::path& path) {
  fs::path::string_type generic = path.native();
  if constexpr (fs::path::preferred_separator == '\\') {
    std::replace(generic.begin(), generic.end(), static_cast<fs::path::value_type>('\\'),
                 static_cast<fs::path::value_type>('/'));
  }
  const std::string utf8 = assets::PathToUtf8(fs::path(std::move(generic)));
  std::string escaped;
  escaped.reserve(utf8.size());
  for (const char c : utf8) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      // A raw line feed would end the line; the reader decodes \n.
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string UnquoteTomlString(std::string_view raw) {
  const std::string_view text = Trim(raw);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    const std::string_view body = text.substr(1, text.size() - 2);
    std::string value;
    value.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      // A backslash right before the closing quote has nothing to escape.
      if (body[i] != '\\' || i + 1 == body.size()) {
        value += body[i];
        continue;
      }
      const char next = body[++i];
      value += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return value;
  }
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::string UserConfigText(const UserConfig& config) {
  std::string text;
  const auto line = [&text](std::string_view content) {
    text += content;
    text += kLineEnd;
  };
  const auto quoted = [&line](std::string_view key, std::string_view value) {
    line(std::string(key) + " = \"" + std::string(value) + "\"");
  };
  line("# BrackenmooreRecomp - Local User Configuration (Bring Your Own Game)");
  line("# This file references your own local Brackenmoore Xbox 360 copy.");
  line("# Do not commit this file or any game assets to Git.");
  line("");
  line("[assets]");
  quoted("source_path", EscapeTomlString(config.source_path));
  quoted("data_dir", EscapeTomlString(config.data_dir));
  quoted("mount_mode", MountModeCode(config.mount_mode));
  line("");
  line("[gameplay]");
  quoted("fps_mode", FpsModeCode(config.fps_mode));
  quoted("aspect_ratio", AspectRatioModeCode(config.aspect_ratio));
  quoted("language", GameLanguageCode(config.language));
  line("resolution_scale = " + std::to_string(ClampResolutionScale(config.resolution_scale)));
  return text;
}

namespace {

// The whole file, binary: lines are split at line feeds and the carriage
// return of a CR LF pair is dropped later, the same on every platform, with
// no text-mode surprises such as Ctrl-Z ending the file early on Windows.
bool ReadConfigBytes(const fs::path& path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  char chunk[4096];
  while (file.is_open()) {
    file.read(chunk, sizeof(chunk));
    bytes.append(chunk, static_cast<size_t>(file.gcount()));
    if (!file) break;
  }
  // A folder opens like a file on some systems but cannot be read.
  return file.is_open() && !file.bad();
}

// Calls `visit(line, section)` for each line of the file's text, without
// its line end, with the section it lies in.
template <typename Visit>
void ForEachConfigLine(const std::string& text, Visit visit) {
  std::string section;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = Trim(CutComment(line));
    if (!content.empty() && content.front() == '[' && content.back() == ']' &&
        content.size() >= 2) {
      section = std::string(Trim(content.substr(1, content.size() - 2)));
    }
    visit(line, std::string_view(section));
  }
}

bool IsKeyLine(std::string_view content) {
  return !content.empty() && content.front() != '[' && content.find('=') != std::string_view::npos;
}

// What the reader makes of `value` for a known gameplay or mount key when
// it does not take the value as written (it falls back to a default, or
// moves the scale into 1..4): the value written back. Nothing when the
// value is taken as written, in any spelling the reader knows.
std::optional<std::string> ResetValue(std::string_view key, const std::string& value) {
  const std::string lower = AsciiLower(Trim(value));
  const auto is_one_of = [&lower](std::initializer_list<std::string_view> spellings) {
    return std::find(spellings.begin(), spellings.end(), lower) != spellings.end();
  };
  if (key == "mount_mode") {
    if (ParseMountMode(value) == MountMode::kExtract || value == "disc_image") return std::nullopt;
    return std::string(MountModeCode(MountMode::kDiscImage));
  }
  if (key == "fps_mode") {
    if (ParseFpsMode(value) != FpsMode::kOriginal30 || is_one_of({"original", "30", "30fps"})) {
      return std::nullopt;
    }
    return std::string(FpsModeCode(FpsMode::kOriginal30));
  }
  if (key == "aspect_ratio") {
    if (ParseAspectRatioMode(value) != AspectRatioMode::k16x9 || is_one_of({"16:9", "16x9"})) {
      return std::nullopt;
    }
    return std::string(AspectRatioModeCode(AspectRatioMode::k16x9));
  }
  if (key == "language") {
    if (ParseGameLanguage(value) != GameLanguage::kEnglish ||
        is_one_of({"en", "eng", "english", "1"})) {
      return std::nullopt;
    }
    return std::string(GameLanguageCode(GameLanguage::kEnglish));
  }
  if (key == "resolution_scale") {
    const std::optional<std::int32_t> scale = ParseDecimal32(value);
    const std::int32_t kept = scale ? ClampResolutionScale(*scale) : 1;
    if (scale && *scale == kept) return std::nullopt;
    return std::to_string(kept);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UserConfig> LoadUserConfig(const fs::path& path, std::string* error) {
  std::string bytes;
  if (!ReadConfigBytes(path, bytes)) {
    if (error) *error = "Configuration file not found: " + assets::PathToUtf8(path);
    return std::nullopt;
  }
  UserConfig config;
  ForEachConfigLine(ConfigFileText(bytes), [&config](std::string_view line,
                                                     std::string_view section) {
    const std::string_view content = Trim(CutComment(line));
    if (!IsKeyLine(content)) return;
    const size_t equals = content.find('=');
    ApplyKey(section, Trim(content.substr(0, equals)),
             UnquoteTomlString(content.substr(equals + 1)), config);
  });
  return config;
}

std::vector<std::string> ConfigRewriteLosses(const fs::path& path) {
  std::vector<std::string> losses;
  std::string bytes;
  if (!ReadConfigBytes(path, bytes)) return losses;
  const std::string text = ConfigFileText(bytes);
  // Lines the rewrite gives back word for word (its own comments among them).
  const std::string own = UserConfigText(*LoadUserConfig(path));
  ForEachConfigLine(text, [&](std::string_view line, std::string_view section) {
    if (own.find(std::string(line) + "\r\n") != std::string::npos) return;
    const std::string_view content = Trim(CutComment(line));
    const std::string shown(Trim(line));
    if (shown.empty()) return;
    if (content.size() != Trim(line).size()) {
      losses.push_back("comment \"" + shown + "\"");
      if (content.empty()) return;
    }
    if (content.front() == '[') {
      if (section != "assets" && section != "gameplay") {
        losses.push_back("section " + std::string(content));
      }
      return;
    }
    if (!IsKeyLine(content)) {
      losses.push_back("line \"" + std::string(content) + "\"");
      return;
    }
    const size_t equals = content.find('=');
    const std::string key(Trim(content.substr(0, equals)));
    const std::string value = UnquoteTomlString(content.substr(equals + 1));
    const bool assets_key = key == "source_path" || key == "game_path" || key == "data_dir" ||
                            key == "game_root" || key == "mount_mode";
    const bool gameplay_key = key == "fps_mode" || key == "aspect_ratio" || key == "language" ||
                              key == "resolution_scale";
    const bool known = (assets_key && (section == "assets" || section.empty())) ||
                       (gameplay_key && (section == "gameplay" || section.empty()));
    if (section != "assets" && section != "gameplay" && !section.empty()) return;  // named above
    if (!known) {
      losses.push_back("unknown key " + key);
      return;
    }
    if (const std::optional<std::string> reset = ResetValue(key, value)) {
      losses.push_back(key + " = " + std::string(Trim(content.substr(equals + 1))) +
                       " (reset to " + *reset + ")");
    }
  });
  return losses;
}

bool KeepConfigBeforeRewrite(const fs::path& path, std::vector<std::string>& losses,
                             std::string* error) {
  losses = ConfigRewriteLosses(path);
  if (losses.empty()) return true;
  std::string bytes;
  fs::path backup = path;
  backup += ".bak";
  // The copy replaces the one before only once it is complete.
  const fs::path temporary = TemporaryPathBeside(backup);
  std::error_code ec;
  if (ReadConfigBytes(path, bytes) && WriteWholeFile(temporary, bytes)) {
    fs::rename(temporary, backup, ec);
    if (!ec) return true;
  }
  fs::remove(temporary, ec);
  if (error) *error = "Failed to keep a copy of the configuration file: " + assets::PathToUtf8(backup);
  return false;
}

bool SaveUserConfig(const fs::path& path, const UserConfig& config, std::string* error,
                    const FileMover& move_over) {
  const auto fail = [&]() {
    if (error) *error = "Failed to write configuration file: " + assets::PathToUtf8(path);
    return false;
  };

  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);

  // The target is replaced only by a complete file: a full disk or a crash
  // midway leaves the user's old settings in place.
  const fs::path temporary = TemporaryPathBeside(path);
  if (!WriteWholeFile(temporary, UserConfigText(config))) {
    fs::remove(temporary, ignored);
    return fail();
  }
  bool moved = false;
  if (move_over) {
    moved = move_over(temporary, path);
  } else {
    std::error_code rename_error;
    fs::rename(temporary, path, rename_error);
    moved = !rename_error;
  }
  if (!moved) {
    fs::remove(temporary, ignored);
    return fail();
  }
  return true;
}

}  // namespace brackenmoore::config
