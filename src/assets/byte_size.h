#pragma once

// Sizes of files and drives as messages show them to the user.

#include <cstdint>
#include <string>

namespace brackenmoore::assets {

// The unit that fits, with one decimal: "512 bytes", "1 byte", "13.6 KiB",
// "20.0 MiB", "6.7 GiB" (1 KiB = 1024 bytes). A size that would round to
// 1024.0 of a unit is given in the next one.
std::string ByteSizeText(std::uint64_t bytes);

// The exact count with thousands separators: "7,194,070,000 bytes".
std::string ByteCountText(std::uint64_t bytes);

}  // namespace brackenmoore::assets
