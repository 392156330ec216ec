#pragma once

// SHA-256 (FIPS 180-4) for fingerprinting game files, either a whole file or
// a byte range of an open disc image. The compression function uses the x86
// SHA extensions when the CPU has them and portable code otherwise; both give
// the same digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>

namespace brackenmoore::assets {

// Which compression function a hasher uses. kAuto picks the fastest one the
// CPU supports; naming one explicitly lets tests and benchmarks compare them.
enum class Sha256Implementation {
  kAuto,
  kPortable,
  kShaNi,
};

// True when this build has the SHA-extensions path and the CPU supports it.
bool Sha256ShaNiSupported();

// The implementation that kAuto resolves to on this machine.
Sha256Implementation Sha256AutoImplementation();

// One instance hashes one message: Update any number of times, then call
// Finalize or FinalizeHex once.
class Sha256 {
 public:
  Sha256();
  // kShaNi on a CPU without SHA extensions falls back to the portable code.
  explicit Sha256(Sha256Implementation implementation);

  void Update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> Finalize();
  // 64 lowercase hexadecimal characters.
  std::string FinalizeHex();

  // The implementation this instance actually runs.
  Sha256Implementation implementation() const { return implementation_; }

 private:
  using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* blocks,
                                 std::size_t block_count);

  // Compresses `block_count` consecutive 64-byte blocks into state_.
  void Transform(const std::uint8_t* blocks, std::size_t block_count);

  std::uint32_t state_[8];
  std::uint64_t bit_count_ = 0;
  std::uint8_t buffer_[64] = {};
  std::size_t buffer_len_ = 0;
  Sha256Implementation implementation_;
  BlockFunction transform_;
};

// Lowercase hex SHA-256 of the whole file; no value when it cannot be opened
// or a read fails.
std::optional<std::string> ComputeFileSha256(const std::filesystem::path& path);
std::optional<std::string> ComputeFileSha256(const std::filesystem::path& path,
                                             Sha256Implementation implementation);

// Lowercase hex SHA-256 of `count` bytes starting at absolute position
// `offset` of a stream opened in binary mode; no value when the seek fails or
// the data ends before `count` bytes were read. The stream stays open and is
// left wherever reading stopped.
std::optional<std::string> ComputeStreamRangeSha256(std::istream& stream, std::uint64_t offset,
                                                    std::uint64_t count);
std::optional<std::string> ComputeStreamRangeSha256(std::istream& stream, std::uint64_t offset,
                                                    std::uint64_t count,
                                                    Sha256Implementation implementation);

}  // namespace brackenmoore::assets
