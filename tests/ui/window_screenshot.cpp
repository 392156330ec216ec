/*
 * Captures windows from the screen and writes them as PNG files using only GDI and the standard
 * library. A capture goes from the test's name to a file path, then through a screen copy into a
 * top-down bitmap, a reordering of its bytes to RGB, and the encoder. The encoder wraps filtered
 * rows in an uncompressed zlib stream and frames them as chunks, with a CRC per chunk and an
 * Adler-32 for the stream. Nothing is written unless the screen copy succeeded.
 */
#include "ui/window_screenshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "app/program_runner.h"

namespace brackenmoore {

namespace {

// PNG and the zlib trailer want the high byte first, so a width of 640 becomes 00 00 02 80
// whatever the host's byte order.
void AppendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t Crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Eight shifts in the reflected (low bit first) form of the polynomial; the shift direction
      // here must match the `crc >> 8` below.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return table;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    // The cast keeps bytes from 0x80 up from sign-extending into the upper bits.
    crc = kTable[(crc ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

std::uint32_t Adler32(std::string_view bytes) {
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char byte : bytes) {
    a = (a + static_cast<std::uint8_t>(byte)) % 65521;
    b = (b + a) % 65521;
  }
  // For the single byte 97, both sums end at 98, giving 0x00620062.
  return (b << 16) | a;
}

// `type` must have at least four characters. The length counts the data alone, while the CRC
// covers type and data, hence the joined `body`.
void AppendChunk(std::string& png, const char* type, std::string_view data) {
  AppendBigEndian(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body.append(data);
  png += body;
  AppendBigEndian(png, Crc32(body));
}

// A zlib stream of "stored" deflate blocks: valid for every decoder, and
// small enough a writer to trust without a library.
std::string StoredZlib(std::string_view raw) {
  std::string out = "\x78\x01";
  constexpr size_t kMaxBlock = 65535;
  size_t pos = 0;
  // The body runs once even for empty input, because the stream needs a final block. 70000 bytes
  // give a block of 65535 with flag 0, then one of 4465 with flag 1.
  do {
    const size_t length = std::min(kMaxBlock, raw.size() - pos);
    const bool last = pos + length == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(length >> 8);
    // A stored block repeats its length as a ones' complement: 4465 is written 71 11, then 8E EE.
    out += static_cast<char>(~length & 0xFF);
    out += static_cast<char>((~length >> 8) & 0xFF);
    out.append(raw.substr(pos, length));
    pos += length;
  } while (pos < raw.size());
  AppendBigEndian(out, Adler32(raw));
  return out;
}

}  // namespace

// `rgb` must hold at least width * height * 3 bytes; the size is not checked here.
std::string EncodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  AppendBigEndian(header, static_cast<std::uint32_t>(width));
  AppendBigEndian(header, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, which would otherwise end the literal early.
  header +=
      std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  AppendChunk(png, "IHDR", header);

  const size_t row_bytes = static_cast<size_t>(width) * 3;
  std::string raw;
  raw.reserve((row_bytes + 1) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter type "none"
    raw.append(reinterpret_cast<const char*>(rgb.data()) + row_bytes * static_cast<size_t>(y),
               row_bytes);
  }
  AppendChunk(png, "IDAT", StoredZlib(raw));
  AppendChunk(png, "IEND", {});
  return png;
}

std::filesystem::path ScreenshotPath(std::string_view name) {
  return BinaryDirectory() / L"screenshots" / (std::string(name) + ".png");
}

bool SaveWindowScreenshot(const std::vector<HWND>& windows, const std::filesystem::path& png) {
  RECT frame{};
  for (HWND window : windows) {
    RECT rect{};
    // UnionRect ignores an empty rectangle, so the zeroed start value does not stretch the frame
    // to the screen's origin.
    if (GetWindowRect(window, &rect)) UnionRect(&frame, &frame, &rect);
  }
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  if (width <= 0 || height <= 0) return false;

  // The screen rather than the window's own DC: that DC belongs to the
  // window's process, while the screen shows every process's windows.
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel, rows need no padding, so the copy loop can index pixels straight through.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool copied = false;
  if (bitmap != nullptr) {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    copied = BitBlt(memory, 0, 0, width, height, screen, frame.left, frame.top,
                    SRCCOPY | CAPTUREBLT) != FALSE;
    // GDI may batch drawing, so it must finish before `bits` is read directly.
    GdiFlush();
    // A bitmap cannot be deleted while selected into a DC.
    SelectObject(memory, previous);
  }
  std::vector<std::uint8_t> rgb;
  if (copied) {
    rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    const auto* bgra = static_cast<const std::uint8_t*>(bits);
    for (size_t i = 0, pixels = rgb.size() / 3; i < pixels; ++i) {
      // The bitmap stores blue, green, red and an unused byte; the outer two swap places and the
      // fourth is dropped.
      rgb[i * 3] = bgra[i * 4 + 2];
      rgb[i * 3 + 1] = bgra[i * 4 + 1];
      rgb[i * 3 + 2] = bgra[i * 4];
    }
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!copied) return false;

  std::error_code ec;
  // `ec` only keeps this from throwing; if the folder is unavailable, the stream fails and the
  // result is false.
  std::filesystem::create_directories(png.parent_path(), ec);
  std::ofstream out(png, std::ios::binary | std::ios::trunc);
  out << EncodePng(width, height, rgb);
  // Closing first flushes the buffer, so a late write error also counts in the result.
  out.close();
  return static_cast<bool>(out);
}

bool ScreenshotForCurrentTest(const std::vector<HWND>& windows, std::string_view suffix) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "screenshot";
  if (test != nullptr) name = std::string(test->test_suite_name()) + "." + test->name();
  name += suffix;
  for (char& c : name) {
    // A slash would otherwise be read as a folder separator: "A/B.C/0" becomes "A_B.C_0". The
    // suffix is already appended, so its slashes change too.
    if (c == '/') c = '_';  // parameterised test names
  }
  return SaveWindowScreenshot(windows, ScreenshotPath(name));
}

}  // namespace brackenmoore
