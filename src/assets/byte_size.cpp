/*
 * Formats byte counts for messages, either rounded to a binary unit or exact with separators.
 */
#include "assets/byte_size.h"

#include <cstdio>
#include <iterator>

namespace brackenmoore::assets {

std::string ByteSizeText(std::uint64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Compared in tenths, as printed: 1023.96 KiB reads "1.0 MiB", not "1024.0 KiB".
  while (unit + 1 < std::size(kUnits) && value * 10.0 + 0.5 >= 1024.0 * 10.0) {
    value /= 1024.0;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ByteCountText(std::uint64_t bytes) {
  const std::string digits = std::to_string(bytes);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three: "1234567" has
    // 6 left at index 1 and 3 at index 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace brackenmoore::assets
