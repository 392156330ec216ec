/*
 * Converts path and message text between UTF-8, wide characters and the process or OEM code page.
 * On Windows each conversion calls the system twice, once to measure and once to fill a string of
 * that size; the UTF-8 helpers return plain strings, while the code page functions return no value
 * and set the error when text cannot be converted. Elsewhere path bytes pass through unchanged,
 * and only NarrowToPath checks them. DecodeUtf8 backs the validity check on all platforms and the
 * widening outside Windows.
 */
#include "assets/text_encoding.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <climits>

namespace brackenmoore::assets {

namespace {

// Decodes one UTF-8 sequence at `i`; returns U+FFFD (advancing one byte) for a
// malformed, overlong, surrogate or out-of-range sequence and clears `ok`.
char32_t DecodeUtf8(std::string_view s, size_t& i, bool& ok) {
  // Cleared first, so every early return reports a bad sequence. The caller must ensure i is
  // inside s.
  ok = false;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    ok = true;
    return lead;
  }
  int extra = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. E2 82 AC gives 0x20AC, above 0x800, and
  // passes; C0 80 gives 0, below 0x80, and is rejected as overlong.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // i + extra is the index of the last byte needed, so a sequence cut off by the end of the text
  // is caught before anything past it is read.
  if (i + static_cast<size_t>(extra) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Skips only the lead byte, so the byte that broke the sequence is decoded afresh: C3 41
      // yields U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(extra) + 1;
  ok = true;
  return cp;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  bool ok = true;
  // Stops at the first bad sequence; empty text counts as valid.
  for (size_t i = 0; i < s.size() && ok;) DecodeUtf8(s, i, ok);
  return ok;
}


#ifdef _WIN32

namespace {

// Asked anew on each call, so a switch of the file APIs between ANSI and OEM takes effect at once.
unsigned ProcessCodePage() {
  return AreFileApisANSI() ? GetACP() : GetOEMCP();
}

void SetError(std::error_code* error, DWORD code) {
  if (error) *error = std::error_code(static_cast<int>(code), std::system_category());
}

std::string WideToUtf8(const wchar_t* text, size_t length) {
  // The system call takes an int length and fails on 0, so empty and oversized text both return an
  // empty string here.
  if (length == 0 || length > INT_MAX) return {};
  const int wide_len = static_cast<int>(length);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, wide_len, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  // The explicit input length means no terminator is counted, so size is exactly the length of the
  // text.
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, wide_len, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int in_len = static_cast<int>(utf8.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, out.data(), size);
  return out;
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  return WideToUtf8(text.c_str(), text.size());
}

std::filesystem::path Utf8ToPath(std::string_view utf8) {
  return std::filesystem::path(Utf8ToWide(utf8));
}

namespace {

std::optional<std::string> PathToCodePage(const std::filesystem::path& path, unsigned code_page,
                                          std::error_code* error) {
  const std::wstring& text = path.native();
  // An empty path is a successful, empty result; the system call would report a zero length as an
  // error.
  if (text.empty()) return std::string();
  if (text.size() > INT_MAX) {
    SetError(error, ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  const int in_len = static_cast<int>(text.size());
  // UTF-8 and GB18030 take no default character; for them an unpaired
  // surrogate is the only thing that cannot be converted.
  const bool strict_only = code_page == CP_UTF8 || code_page == 54936;
  // Without WC_NO_BEST_FIT_CHARS the system may substitute a similar letter, such as a plain "a"
  // for an accented one, and the result would name a different file.
  DWORD flags = strict_only ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  // For UTF-8 the system call rejects a non-null pointer here.
  BOOL* used_default_ptr = strict_only ? nullptr : &used_default;
  int size = WideCharToMultiByte(code_page, flags, text.c_str(), in_len, nullptr, 0, nullptr,
                                 used_default_ptr);
  if (size == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    // Some code pages (the ISO-2022 family, for one) accept no flags.
    flags = 0;
    used_default_ptr = nullptr;
    size = WideCharToMultiByte(code_page, 0, text.c_str(), in_len, nullptr, 0, nullptr, nullptr);
  }
  if (size <= 0) {
    SetError(error, GetLastError());
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(size), '\0');
  used_default = FALSE;
  if (WideCharToMultiByte(code_page, flags, text.c_str(), in_len, out.data(), size, nullptr,
                          used_default_ptr) <= 0) {
    SetError(error, GetLastError());
    return std::nullopt;
  }
  // The call succeeds even when it put in the default character, so this flag is what turns a
  // lossy conversion into an error.
  if (used_default) {
    SetError(error, ERROR_NO_UNICODE_TRANSLATION);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> PathToNarrow(const std::filesystem::path& path,
                                        std::error_code* error) {
  return PathToCodePage(path, ProcessCodePage(), error);
}

std::optional<std::string> PathToOemText(const std::filesystem::path& path) {
  // Uses the OEM code page whatever the file APIs are set to, and drops the reason for a failure.
  return PathToCodePage(path, GetOEMCP(), nullptr);
}

std::optional<std::filesystem::path> NarrowToPath(std::string_view narrow,
                                                  std::error_code* error) {
  if (narrow.empty()) return std::filesystem::path();
  if (narrow.size() > INT_MAX) {
    SetError(error, ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  // Read once, so that measuring and converting use the same code page.
  const unsigned code_page = ProcessCodePage();
  const int in_len = static_cast<int>(narrow.size());
  // MB_ERR_INVALID_CHARS makes invalid bytes fail the call instead of being dropped or replaced.
  const int size =
      MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, narrow.data(), in_len, nullptr, 0);
  if (size <= 0) {
    SetError(error, GetLastError());
    return std::nullopt;
  }
  std::wstring out(static_cast<size_t>(size), L'\0');
  if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, narrow.data(), in_len, out.data(),
                          size) <= 0) {
    SetError(error, GetLastError());
    return std::nullopt;
  }
  return std::filesystem::path(std::move(out));
}

#else  // POSIX: paths are bytes, taken to be UTF-8, which is also the code page.

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  // Each decoding step consumes at least one byte and adds one element, so this is always enough.
  out.reserve(utf8.size());
  bool ok = true;
  // The ok flag is ignored on purpose: bad bytes are already U+FFFD in the output.
  for (size_t i = 0; i < utf8.size();) out.push_back(static_cast<wchar_t>(DecodeUtf8(utf8, i, ok)));
  return out;
}

std::string PathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path Utf8ToPath(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

// The bytes are returned without a check, so this cannot fail and leaves the error argument
// untouched.
std::optional<std::string> PathToNarrow(const std::filesystem::path& path, std::error_code*) {
  return path.native();
}

std::optional<std::string> PathToOemText(const std::filesystem::path& path) {
  return path.native();
}

std::optional<std::filesystem::path> NarrowToPath(std::string_view narrow,
                                                  std::error_code* error) {
  if (!IsValidUtf8(narrow)) {
    if (error) *error = std::make_error_code(std::errc::illegal_byte_sequence);
    return std::nullopt;
  }
  return std::filesystem::path(std::string(narrow));
}

#endif

}  // namespace brackenmoore::assets
