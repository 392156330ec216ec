/*
 * Pins the texts for byte counts, both rounded to a binary unit and written out in full.
 */
#include "assets/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brackenmoore::assets {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// The unit depends on the rounded value: 52 bytes below 1 MiB is 1023.949 KiB and prints as
// 1023.9, while 51 below would already round to 1024.0 and so belongs in MiB.
TEST(ByteSizeTest, SizesAreGivenInTheUnitThatFits) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {kKiB, "1.0 KiB"},
      {13926, "13.6 KiB"},
      {kMiB - 1, "1.0 MiB"},  // 1023.999 KiB would print as 1024.0 KiB
      {kMiB - 52, "1023.9 KiB"},
      {20 * kMiB, "20.0 MiB"},
      {kGiB - 1, "1.0 GiB"},
      {2469606195ull, "2.3 GiB"},
      {7194070000ull, "6.7 GiB"},
      {1ull << 40, "1024.0 GiB"},  // GiB is the largest unit
      {UINT64_MAX, "17179869184.0 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ByteSizeText(c.bytes), c.text);
  }
}

// Only a count of exactly 1 takes the singular.
TEST(ByteSizeTest, ExactCountsHaveThousandsSeparators) {
  EXPECT_EQ(ByteCountText(0), "0 bytes");
  EXPECT_EQ(ByteCountText(1), "1 byte");
  EXPECT_EQ(ByteCountText(999), "999 bytes");
  EXPECT_EQ(ByteCountText(1000), "1,000 bytes");
  EXPECT_EQ(ByteCountText(7194070000ull), "7,194,070,000 bytes");
}

}  // namespace
}  // namespace brackenmoore::assets
