/*
 * Computes SHA-256 digests of memory, whole files and stream ranges. A hasher chooses its
 * compression function once, at construction, and calls it through a pointer; the portable and x86
 * versions share the same state layout and take whole 64-byte blocks, so callers need not know
 * which runs. Update keeps a partial block in a buffer and compresses full ones, then Finalize
 * pads the rest, appends the bit length and writes out the state. The file and stream functions
 * feed a hasher in chunks and give no value when reading fails.
 */
#include "assets/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

// The SHA-extensions path exists only for x86 compilers that can emit the
// instructions for one function without raising the baseline of the whole
// program: GCC and Clang through target attributes, MSVC always.
#if defined(__x86_64__) || defined(__i386__) || \
    ((defined(_M_X64) || defined(_M_IX86)) && !defined(_M_ARM64EC))
#if defined(_MSC_VER)
#define BM_SHA256_HAVE_SHANI 1
#include <immintrin.h>
#include <intrin.h>
#if defined(__clang__)
// clang-cl's <immintrin.h> leaves out the headers of extensions the command
// line did not enable; these two may be included after it.
#include <shaintrin.h>
#include <smmintrin.h>
// Enabling sse4.1 also enables SSSE3, which the byte shuffle and alignr need. The attribute covers
// only the function it marks, so that function may be called only after the CPU check.
#define BM_SHA256_SHANI_TARGET __attribute__((target("sha,sse4.1")))
#else
#define BM_SHA256_SHANI_TARGET
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define BM_SHA256_HAVE_SHANI 1
#define BM_SHA256_SHANI_TARGET __attribute__((target("sha,sse4.1")))
#include <cpuid.h>
#include <immintrin.h>
#endif
#endif

namespace brackenmoore::assets {

namespace {

// 1 MiB: the read size for whole files and the upper limit of the buffer for stream ranges.
constexpr std::size_t kReadChunkSize = 1 << 20;

constexpr std::uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// The 16-byte alignment is required by the aligned loads in TransformShaNi, which start at every
// fourth constant.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Each byte is widened to unsigned 32 bits before shifting; as a promoted int, a first byte of
// 0x80 or more would be shifted into the sign bit. Bytes 61 62 63 80 give 0x61626380 on any host
// byte order.
std::uint32_t LoadBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void StoreBigEndian32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// ---------------------------------------------------------------------------
// Portable compression function (FIPS 180-4, section 6.2.2).

void TransformPortable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t block_count) {
  for (; block_count > 0; --block_count, blocks += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian32(blocks + 4 * i);
    // Each new word depends on words 2, 7, 15 and 16 places back, so the schedule has to be filled
    // in ascending order. Sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 =
          std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight rounds per iteration with the variables renamed instead of
    // shifted, so no round spends moves on rotating eight registers.
#define BM_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                               \
  do {                                                                                           \
    const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +       \
                             ((e & f) ^ (~e & g)) + kRoundConstants[i] + w[i];                   \
    const std::uint32_t t2 =                                                                     \
        (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c)); \
    d += t1;                                                                                     \
    h = t1 + t2;                                                                                 \
  } while (0)
    // A round changes only the variables passed as d and h. The next call shifts the argument list
    // by one place, so what was h is now passed as a; after eight calls every name is back in its
    // own role and the loop can repeat.
    for (int i = 0; i < 64; i += 8) {
      BM_SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0);
      BM_SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
      BM_SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
      BM_SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
      BM_SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
      BM_SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
      BM_SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
      BM_SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
#undef BM_SHA256_ROUND

    // The working variables are added to the state from before the block, not stored over it; this
    // chains each block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// ---------------------------------------------------------------------------
// x86 SHA extensions. The instructions keep the state as two registers,
// ABEF and CDGH, and run two rounds per sha256rnds2; sha256msg1/msg2 extend
// the message schedule four words at a time.

#ifdef BM_SHA256_HAVE_SHANI

bool DetectShaNi() {
#if defined(_MSC_VER)
  int regs[4] = {};
  // Leaf 0 returns the highest supported leaf in EAX. Leaf 7 holds the SHA bit, so a CPU that
  // stops below it is turned down before it is queried.
  __cpuid(regs, 0);
  if (regs[0] < 7) return false;
  __cpuid(regs, 1);
  const bool ssse3 = (regs[2] & (1 << 9)) != 0;
  const bool sse41 = (regs[2] & (1 << 19)) != 0;
  __cpuidex(regs, 7, 0);
  const bool sha = (regs[1] & (1 << 29)) != 0;
#else
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid and __get_cpuid_count check the highest supported leaf themselves and return 0
  // when the requested one is beyond it.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
#endif
  // The SHA bit alone is not enough: TransformShaNi also uses the SSSE3 byte shuffle and alignr
  // and the SSE4.1 blend.
  return ssse3 && sse41 && sha;
}

// Must run only where DetectShaNi returned true; elsewhere its instructions fault. Lane comments
// name the highest lane first. The state is rearranged once before the loop and once after it, so
// many blocks in one call cost less than one call for each.
BM_SHA256_SHANI_TARGET
void TransformShaNi(std::uint32_t* state, const std::uint8_t* blocks, std::size_t block_count) {
  // Reverses the bytes within each 32-bit lane, which turns four big-endian message words into
  // native ones in a single shuffle.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // state[0..7] = A..H; rearrange into ABEF and CDGH.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; block_count > 0; --block_count, blocks += 64) {
    // Kept for the addition at the end of the block, since the rounds overwrite both registers.
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    __m128i msg;

    // Four rounds on schedule words w (already big-endian), constants from k.
#define BM_SHA256_QUAD(w, k)                                                                     \
  msg = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[k]))); \
  state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                           \
  msg = _mm_shuffle_epi32(msg, 0x0E);                                                            \
  state0 = _mm_sha256rnds2_epu32(state0, state1, msg)
    // Completes the schedule words `next` from the newest two, `cur` and `prev`.
#define BM_SHA256_MSG2(next, cur, prev) \
  next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4)), cur)

    // Unaligned loads, because Update passes the caller's pointer straight through.
    __m128i m0 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks)), byte_swap);
    __m128i m1 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16)), byte_swap);
    __m128i m2 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 32)), byte_swap);
    __m128i m3 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 48)), byte_swap);

    // Each quad runs four rounds. sha256rnds2 consumes the two low words of msg, and the 0x0E
    // shuffle then brings down the two high ones. Two rounds turn the old ABEF into the new CDGH,
    // so the registers swap roles in the first half and swap back in the second.
    BM_SHA256_QUAD(m0, 0);
    BM_SHA256_QUAD(m1, 4);
    // First half of computing w16..w19 in place of w0..w3. It may come only after rounds 0 to 3
    // have used m0, as it overwrites those words.
    m0 = _mm_sha256msg1_epu32(m0, m1);
    BM_SHA256_QUAD(m2, 8);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    BM_SHA256_QUAD(m3, 12);
    // Second half for w16..w19: the alignr of m3 and m2 picks w9..w12, the words seven places
    // back, and msg2 adds the part that depends on the newest words. It needs m0 to have been
    // through msg1 already.
    BM_SHA256_MSG2(m0, m3, m2);
    m2 = _mm_sha256msg1_epu32(m2, m3);
    // Two passes, k = 16 and 32, cover rounds 16 to 47. The four registers form a ring: each is
    // used for its rounds, helps complete the next one and is then overwritten with the start of
    // the words 16 places on. On leaving the loop m0 holds w48..w51 complete.
    for (int k = 16; k < 48; k += 16) {
      BM_SHA256_QUAD(m0, k);
      BM_SHA256_MSG2(m1, m0, m3);
      m3 = _mm_sha256msg1_epu32(m3, m0);
      BM_SHA256_QUAD(m1, k + 4);
      BM_SHA256_MSG2(m2, m1, m0);
      m0 = _mm_sha256msg1_epu32(m0, m1);
      BM_SHA256_QUAD(m2, k + 8);
      BM_SHA256_MSG2(m3, m2, m1);
      m1 = _mm_sha256msg1_epu32(m1, m2);
      BM_SHA256_QUAD(m3, k + 12);
      BM_SHA256_MSG2(m0, m3, m2);
      m2 = _mm_sha256msg1_epu32(m2, m3);
    }
    // The last 16 rounds stand outside the loop because the schedule ends at w63: m0, m1 and m2
    // need no further msg1, and only m3 still has to be prepared for w60..w63.
    BM_SHA256_QUAD(m0, 48);
    BM_SHA256_MSG2(m1, m0, m3);
    m3 = _mm_sha256msg1_epu32(m3, m0);
    BM_SHA256_QUAD(m1, 52);
    BM_SHA256_MSG2(m2, m1, m0);
    BM_SHA256_QUAD(m2, 56);
    BM_SHA256_MSG2(m3, m2, m1);
    BM_SHA256_QUAD(m3, 60);
#undef BM_SHA256_MSG2
#undef BM_SHA256_QUAD

    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }

  // ABEF and CDGH back to A..H.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  // The lowest lane goes to the lowest address, so the two stores leave A..D in state[0..3] and
  // E..H in state[4..7], the order the portable code and Finalize expect.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#endif  // BM_SHA256_HAVE_SHANI

}  // namespace

bool Sha256ShaNiSupported() {
#ifdef BM_SHA256_HAVE_SHANI
  // A function-local static, so the CPU is queried once, on the first call, and concurrent first
  // calls are synchronized by the language.
  static const bool supported = DetectShaNi();
  return supported;
#else
  return false;
#endif
}

Sha256Implementation Sha256AutoImplementation() {
  return Sha256ShaNiSupported() ? Sha256Implementation::kShaNi : Sha256Implementation::kPortable;
}

Sha256::Sha256() : Sha256(Sha256Implementation::kAuto) {}

Sha256::Sha256(Sha256Implementation implementation) {
  std::memcpy(state_, kInitialState, sizeof(state_));
  // kAuto is resolved before the support check, so implementation_ ends up naming a real
  // implementation and never kAuto.
  if (implementation == Sha256Implementation::kAuto) implementation = Sha256AutoImplementation();
  if (implementation == Sha256Implementation::kShaNi && !Sha256ShaNiSupported()) {
    implementation = Sha256Implementation::kPortable;
  }
  implementation_ = implementation;
  // Portable is the default, which leaves the pointer valid in builds where TransformShaNi is not
  // compiled.
  transform_ = &TransformPortable;
#ifdef BM_SHA256_HAVE_SHANI
  if (implementation_ == Sha256Implementation::kShaNi) transform_ = &TransformShaNi;
#endif
}

void Sha256::Transform(const std::uint8_t* blocks, std::size_t block_count) {
  transform_(state_, blocks, block_count);
}

// Between calls buffer_len_ stays below 64: a buffer that fills up is compressed at once. With 10
// bytes buffered, an update of 200 takes 54 to fill the block, compresses 128 directly and leaves
// 18 in the buffer.
void Sha256::Update(const void* data, std::size_t size) {
  bit_count_ += static_cast<std::uint64_t>(size) * 8;
  // Returns before data is touched, so a null pointer is fine with size 0.
  if (size == 0) return;
  const auto* input = static_cast<const std::uint8_t*>(data);

  if (buffer_len_ > 0) {
    const std::size_t take = std::min(size, sizeof(buffer_) - buffer_len_);
    std::memcpy(buffer_ + buffer_len_, input, take);
    buffer_len_ += take;
    input += take;
    size -= take;
    // The input ran out before the block was full; it waits for the next Update or for Finalize.
    if (buffer_len_ < sizeof(buffer_)) return;
    Transform(buffer_, 1);
    buffer_len_ = 0;
  }

  // Whole blocks straight from the caller's memory, all in one call so the
  // SHA-extensions path keeps its state in registers across blocks.
  const std::size_t whole_blocks = size / 64;
  if (whole_blocks > 0) {
    Transform(input, whole_blocks);
    input += whole_blocks * 64;
    size -= whole_blocks * 64;
  }

  if (size > 0) {
    // Reached only with an empty buffer and fewer than 64 bytes left, so the copy starts at the
    // front and cannot overrun.
    std::memcpy(buffer_, input, size);
    buffer_len_ = size;
  }
}

// Padding overwrites the buffer and the state is not reset, so a second call would not return the
// same digest.
std::array<std::uint8_t, 32> Sha256::Finalize() {
  // There is room for this marker byte because buffer_len_ is at most 63 here.
  buffer_[buffer_len_++] = 0x80;
  // The length field takes the last 8 bytes of a block. A 55-byte message reaches 56 with the
  // marker and still fits in one block; a 56-byte one reaches 57, so this block is zero-filled and
  // compressed and the length goes into another.
  if (buffer_len_ > 56) {
    std::memset(buffer_ + buffer_len_, 0, sizeof(buffer_) - buffer_len_);
    Transform(buffer_, 1);
    buffer_len_ = 0;
  }
  std::memset(buffer_ + buffer_len_, 0, 56 - buffer_len_);
  // The message length in bits, high word first; it was counted in Update, so padding is not
  // included.
  StoreBigEndian32(buffer_ + 56, static_cast<std::uint32_t>(bit_count_ >> 32));
  StoreBigEndian32(buffer_ + 60, static_cast<std::uint32_t>(bit_count_));
  Transform(buffer_, 1);

  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 8; ++i) StoreBigEndian32(digest.data() + 4 * i, state_[i]);
  return digest;
}

std::string Sha256::FinalizeHex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::array<std::uint8_t, 32> digest = Finalize();
  std::string hex(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: a byte of 0xAB becomes "ab".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::optional<std::string> ComputeFileSha256(const std::filesystem::path& path) {
  return ComputeFileSha256(path, Sha256Implementation::kAuto);
}

std::optional<std::string> ComputeFileSha256(const std::filesystem::path& path,
                                             Sha256Implementation implementation) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return std::nullopt;

  // Not a vector: zero-filling a buffer that is overwritten at once is waste.
  const std::unique_ptr<char[]> buffer(new char[kReadChunkSize]);
  Sha256 hasher(implementation);
  // The last read usually comes up short and sets eofbit and failbit, yet its gcount bytes are
  // still hashed before the loop ends. An empty file yields the digest of the empty message.
  while (!file.eof() && !file.fail()) {
    file.read(buffer.get(), static_cast<std::streamsize>(kReadChunkSize));
    const std::streamsize got = file.gcount();
    if (got > 0) hasher.Update(buffer.get(), static_cast<std::size_t>(got));
  }
  // End of file sets failbit as well; only badbit means the data was not read.
  if (file.bad()) return std::nullopt;
  return hasher.FinalizeHex();
}

std::optional<std::string> ComputeStreamRangeSha256(std::istream& stream, std::uint64_t offset,
                                                    std::uint64_t count) {
  return ComputeStreamRangeSha256(stream, offset, count, Sha256Implementation::kAuto);
}

std::optional<std::string> ComputeStreamRangeSha256(std::istream& stream, std::uint64_t offset,
                                                    std::uint64_t count,
                                                    Sha256Implementation implementation) {
  // Beyond this limit the cast to the signed streamoff below would not keep the value.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
    return std::nullopt;
  }
  // A stream left in a failed state by an earlier read past the end would refuse to seek.
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (stream.fail()) return std::nullopt;

  // A small range (a few KiB of header) needs no 1 MiB buffer.
  const std::size_t buffer_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, kReadChunkSize));
  // At least one byte even when count is 0; the loop is then skipped and the result is the digest
  // of the empty message.
  const std::unique_ptr<char[]> buffer(new char[buffer_size > 0 ? buffer_size : 1]);
  Sha256 hasher(implementation);
  std::uint64_t remaining = count;
  while (remaining > 0) {
    // For a count of 2,500,000 the reads are 1,048,576 twice and then 402,848, so nothing past the
    // range is consumed.
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(remaining, buffer_size));
    stream.read(buffer.get(), want);
    const std::streamsize got = stream.gcount();
    // A short read is hashed first; the stream has failed by then, so the next read returns
    // nothing and the truncated range ends here without a digest.
    if (got <= 0) return std::nullopt;
    hasher.Update(buffer.get(), static_cast<std::size_t>(got));
    remaining -= static_cast<std::uint64_t>(got);
  }
  return hasher.FinalizeHex();
}

}  // namespace brackenmoore::assets
