/*
 * Copies the files of an indexed disc image into a folder. Each disc path is split at "/", its
 * components are checked and turned into file names one by one, and the result is joined below the
 * destination. The extraction first collects its targets, then handles them one at a time through
 * one input stream and one reused buffer, skipping outputs that already have the right size. The
 * first error ends the run with a message, and files finished before it stay in place.
 */
#include "assets/xdvdfs_extract.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "assets/text_encoding.h"

namespace brackenmoore::assets {

namespace {

constexpr std::string_view kSystemUpdatePrefix = "$SystemUpdate/";
constexpr std::string_view kDefaultXex = "default.xex";

// The returned views point into the caller's path, so they must not outlive it. Doubled, leading
// or trailing slashes give empty components: "a//b" becomes "a", "", "b", and an empty path gives
// one empty component.
std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Without another slash the count is huge, and substr cuts it off at the end of the path.
    components.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

bool IsWindowsDeviceName(std::string_view component) {
  // Windows maps these names to devices whatever extension follows them and
  // with trailing spaces ignored.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON",  "PRN",    "AUX",
                                                             "NUL",  "CONIN$", "CONOUT$"};
  for (std::string_view name : kPlain) {
    if (AsciiEqualsIgnoreCase(stem, name)) return true;
  }
  // "com1.txt" has the stem "com1" and matches, while "COM10" has five characters and does not.
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9') {
    return AsciiEqualsIgnoreCase(stem.substr(0, 3), "COM") ||
           AsciiEqualsIgnoreCase(stem.substr(0, 3), "LPT");
  }
  return false;
}

bool IsUnsafeComponent(std::string_view component) {
  // Empty components must leave before the next test, which would otherwise refuse "a//b"; the
  // caller skips them.
  if (component.empty()) return false;
  if (component.find_first_not_of(". ") == std::string_view::npos) return true;
  if (component.find_first_of("\\:") != std::string_view::npos) return true;
  return IsWindowsDeviceName(component);
}

bool IsForbiddenInFileName(unsigned char c) {
  return c < 0x20 || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Since '%' becomes "%25", every '%' in an escaped component starts an escape.
bool NeedsEscape(unsigned char c) { return c > 0x7E || c == '%' || IsForbiddenInFileName(c); }

std::string EscapeComponent(std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(component.size() * 3);
  for (char ch : component) {
    // Plain char may be signed; without the cast, byte 0xE9 could turn negative and miss both the
    // range test and the table. As unsigned it splits into 14 and 9, giving "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// Expects a component that IsUnsafeComponent has let through, because backslash and colon are not
// escaped here.
std::filesystem::path ComponentToPath(std::string_view component) {
  const bool has_forbidden =
      std::any_of(component.begin(), component.end(),
                  [](char c) { return IsForbiddenInFileName(static_cast<unsigned char>(c)); });
  if (!has_forbidden) {
    if (std::optional<std::filesystem::path> converted = NarrowToPath(component)) {
      // The bytes hold no separator, but make sure no code page turns a
      // multi-byte sequence into one.
      const auto& text = converted->native();
      // The parameter is auto because the path's native character type differs between platforms,
      // wide on Windows and narrow elsewhere.
      const bool splits = std::any_of(text.begin(), text.end(), [](auto c) {
        return c == '/' || c == '\\' || c == ':';
      });
      if (!splits) return *converted;
    }
  }
  // Only printable ASCII is left, which every code page holds.
  return std::filesystem::path(EscapeComponent(component));
}

bool IsTarget(const XdvdfsEntry& entry, bool xex_only) {
  if (entry.is_dir) return false;
  if (AsciiStartsWithIgnoreCase(entry.path, kSystemUpdatePrefix)) return false;
  // The whole path is compared, so a "default.xex" inside a sub-directory does not match.
  if (xex_only && !AsciiEqualsIgnoreCase(entry.path, kDefaultXex)) return false;
  return true;
}

// Compares the size only, not the contents. A missing file, a directory or a failed query counts
// as not present, so the caller goes on to write the file.
bool HasDiscSize(const std::filesystem::path& path, std::uint32_t size) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  const std::uintmax_t existing = std::filesystem::file_size(path, ec);
  return !ec && existing == size;
}

bool SeekTo(std::istream& stream, std::uint64_t position) {
  if (position > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
    return false;
  }
  // An earlier read that hit the end leaves the stream in a failed state, in which seekg would do
  // nothing.
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(position), std::ios::beg);
  return !stream.fail();
}

// Points into the image's entry list, which must stay unchanged while targets are in use.
struct Target {
  const XdvdfsEntry* entry;
  std::filesystem::path relative_path;
};

}  // namespace

std::optional<std::filesystem::path> XdvdfsOutputRelativePath(std::string_view disc_path) {
  std::filesystem::path relative;
  for (std::string_view component : SplitComponents(disc_path)) {
    // One unsafe component refuses the whole path. This also protects the append below, since "/="
    // drops what is on its left when the right side is absolute.
    if (IsUnsafeComponent(component)) return std::nullopt;
    if (!component.empty()) relative /= ComponentToPath(component);
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

bool ExtractXdvdfsIso(const XdvdfsImage& image, const std::filesystem::path& destination,
                      bool xex_only, std::string& error, const ExtractProgressCallback& progress) {
  std::ifstream stream(image.iso_path, std::ios::binary);
  if (!stream.is_open()) {
    error = "Failed to open ISO for extraction: " + PathToUtf8(image.iso_path);
    return false;
  }

  // Collected before any copying so that the total is known at the first progress call. Refused
  // paths are left out of it and do not fail the run.
  std::vector<Target> targets;
  for (const XdvdfsEntry& entry : image.entries) {
    if (!IsTarget(entry, xex_only)) continue;
    std::optional<std::filesystem::path> relative = XdvdfsOutputRelativePath(entry.path);
    if (!relative) continue;
    targets.push_back({&entry, std::move(*relative)});
  }

  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) {
    error = "Failed to create extraction directory " + PathToUtf8(destination) + ": " +
            ec.message();
    return false;
  }

  const std::unique_ptr<char[]> buffer(new char[kExtractCopyBufferSize]);
  const std::size_t total = targets.size();
  std::filesystem::path last_parent;
  for (std::size_t i = 0; i < total; ++i) {
    const XdvdfsEntry& entry = *targets[i].entry;
    if (progress) progress(i, total, entry.path);

    const std::filesystem::path output = destination / targets[i].relative_path;
    if (HasDiscSize(output, entry.size)) continue;

    // Files come in walk order, so most share the folder of the one before.
    std::filesystem::path parent = output.parent_path();
    // The cached folder is replaced only after its creation succeeded, so it names a folder that
    // this run has already made or found.
    if (parent.native() != last_parent.native()) {
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        error = "Failed to create directory for " + PathToUtf8(output) + ": " + ec.message();
        return false;
      }
      last_parent = std::move(parent);
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      error = "Failed to open output file for writing: " + PathToUtf8(output);
      return false;
    }

    const auto fail_eof = [&] {
      // The disc path, as the disc holds it: the output path may be renamed.
      error = "Unexpected EOF while extracting " + entry.path;
      return false;
    };
    if (!SeekTo(stream, image.FileOffset(entry))) return fail_eof();
    std::uint64_t remaining = entry.size;
    // A 10 MiB file takes reads of 4, 4 and 2 MiB; an empty one skips the loop and leaves an empty
    // output. When the image ends early, the bytes still obtained are written first, and the next
    // read returns nothing and reports the failure.
    while (remaining > 0) {
      const auto want = static_cast<std::streamsize>(
          std::min<std::uint64_t>(remaining, kExtractCopyBufferSize));
      stream.read(buffer.get(), want);
      const std::streamsize got = stream.gcount();
      if (got <= 0) return fail_eof();
      out.write(buffer.get(), got);
      if (out.fail()) {
        error = "Write failed while extracting " + PathToUtf8(output);
        return false;
      }
      remaining -= static_cast<std::uint64_t>(got);
    }
    // Data still buffered is written on close; a failure there is a failed write too.
    out.close();
    if (out.fail()) {
      error = "Write failed while extracting " + PathToUtf8(output);
      return false;
    }
  }

  // Reached only when no target failed, including when there were none.
  if (progress) progress(total, total, "done");
  return true;
}

}  // namespace brackenmoore::assets
