#pragma once

// config.toml, the settings file shared with the built game: where the
// user's game copy and its extracted data are, how the disc is mounted, and
// the gameplay options. The game reads the file with the same rules as
// LoadUserConfig, so the text written here and the reading rules must stay
// in step with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackenmoore::config {

enum class MountMode {
  kDiscImage = 0,  // the game mounts the image, with a local default.xex
  kExtract = 1,    // the game uses the extracted folder
};

enum class FpsMode {
  kOriginal30 = 0,
  k60Fps = 1,
  kUnlimited = 2,
};

enum class AspectRatioMode {
  kAuto = 0,
  k16x9 = 1,
  k16x10 = 2,
  k21x9 = 3,
  k32x9 = 4,
};

// The console's own language numbers; there is no 2.
enum class GameLanguage : std::uint32_t {
  kEnglish = 1,
  kGerman = 3,
  kFrench = 4,
  kSpanish = 5,
  kItalian = 6,
};

struct UserConfig {
  std::filesystem::path source_path;  // disc image or extracted game folder
  std::filesystem::path data_dir;     // local extracted data (at least default.xex)
  MountMode mount_mode = MountMode::kDiscImage;
  FpsMode fps_mode = FpsMode::kOriginal30;
  AspectRatioMode aspect_ratio = AspectRatioMode::k16x9;
  GameLanguage language = GameLanguage::kEnglish;
  std::int32_t resolution_scale = 1;  // 1 = 720p, 2 = 1440p, 3 = 2160p, 4 = 2880p

  bool operator==(const UserConfig&) const = default;
};

// No value only when the file cannot be opened or read; `error` then receives
// "Configuration file not found: <path>". Unknown sections, keys and values
// fall back to the defaults. A UTF-8 byte-order mark is skipped, and a file
// that starts with a UTF-16 one (little or big endian) is read as UTF-16.
std::optional<UserConfig> LoadUserConfig(const std::filesystem::path& path,
                                         std::string* error = nullptr);

// What rewriting the file at `path` with SaveUserConfig would lose of what
// it holds, one short text each: comments of the user's, unknown sections,
// keys and lines, and values the reader does not take as written
// ("resolution_scale = 7 (reset to 4)"). Empty for a file the program wrote
// itself, or one that cannot be read.
std::vector<std::string> ConfigRewriteLosses(const std::filesystem::path& path);

// Before a rewrite: when ConfigRewriteLosses finds anything, copies the
// file to <path>.bak (replacing an earlier copy) and returns the losses in
// `losses`. False, with `error`, only when the copy could not be made.
bool KeepConfigBeforeRewrite(const std::filesystem::path& path, std::vector<std::string>& losses,
                             std::string* error = nullptr);

// Moves a finished file over the target; true when it is in place.
using FileMover =
    std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Writes the whole file next to the target under a temporary name and moves it
// over the target only once it is complete, so a failure never leaves a
// truncated config.toml behind. On failure the old file is untouched and
// `error` receives "Failed to write configuration file: <path>". `move_over`
// replaces the standard rename, for a caller that has to wait for programs
// holding the files (a virus scanner reading the fresh file, for one).
bool SaveUserConfig(const std::filesystem::path& path, const UserConfig& config,
                    std::string* error = nullptr, const FileMover& move_over = {});

// The exact bytes SaveUserConfig writes: fourteen CR LF lines, no BOM, UTF-8.
std::string UserConfigText(const UserConfig& config);

MountMode ParseMountMode(std::string_view text);
FpsMode ParseFpsMode(std::string_view text);
AspectRatioMode ParseAspectRatioMode(std::string_view text);
GameLanguage ParseGameLanguage(std::string_view text);

// Codes as written to the file; a value outside its enumeration gets the
// default's code.
std::string_view MountModeCode(MountMode mode);
std::string_view FpsModeCode(FpsMode mode);
std::string_view AspectRatioModeCode(AspectRatioMode mode);
std::string_view GameLanguageCode(GameLanguage language);

// The nearest of 1..4.
std::int32_t ClampResolutionScale(std::int32_t scale);

// A path as the body of a double-quoted value: generic form ("/"), UTF-8,
// backslash and double quote escaped, line feed as \n. LoadUserConfig also
// reads values in the process code page, as earlier versions wrote them.
std::string EscapeTomlString(const std::filesystem::path& path);

// A raw value (the text after "=") decoded: double-quoted with escapes,
// single-quoted literally, or bare and trimmed.
std::string UnquoteTomlString(std::string_view raw);

}  // namespace brackenmoore::config
