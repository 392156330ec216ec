/*
 * Checks the SHA-256 hasher against known digests, against itself when a message arrives in
 * pieces, and its SHA-extensions path against the portable one. The parameterized tests run for
 * both compression functions, while the plain tests compare the two or check the automatic choice.
 * The file and stream tests take their expected values from Hash over the same bytes in memory, so
 * they are only as good as the hasher tests before them.
 */
#include "assets/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"

namespace brackenmoore::assets {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the enum and outside the unnamed one. Without it a failure would not show the name.
void PrintTo(Sha256Implementation implementation, std::ostream* os) {
  *os << (implementation == Sha256Implementation::kShaNi      ? "ShaNi"
          : implementation == Sha256Implementation::kPortable ? "Portable"
                                                              : "Auto");
}

namespace {

namespace fs = std::filesystem;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Feeds the message in one call, which makes it the reference for the tests that feed pieces,
// files or stream ranges.
std::string Hash(const std::string& message, Sha256Implementation implementation) {
  Sha256 hasher(implementation);
  hasher.Update(message.data(), message.size());
  return hasher.FinalizeHex();
}

// The standard fixes the sequence of mt19937 for a given seed, so a failing message comes back on
// the next run. Each byte is the low eight bits of one number.
std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Every test runs once per compression function; the SHA-extensions run is
// skipped on CPUs without them.
class Sha256ImplementationTest : public ::testing::TestWithParam<Sha256Implementation> {
 protected:
  // A skip in SetUp also keeps the test body from running. It is needed because the hasher accepts
  // kShaNi on a CPU without the extensions and still hashes, so the test would pass without having
  // tried them.
  void SetUp() override {
    if (GetParam() == Sha256Implementation::kShaNi && !Sha256ShaNiSupported()) {
      GTEST_SKIP() << "CPU has no SHA extensions";
    }
  }
};

// Padding adds one marker byte and an eight-byte length. So 55 + 9 = 64 fills one block exactly
// while 56 needs a second, and 119 + 9 = 128 fills two while 120 needs a third.
TEST_P(Sha256ImplementationTest, MatchesKnownDigests) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  // The FIPS 180-4 example messages, plus lengths on both sides of the point
  // where the length field no longer fits in the last block (55 | 56, 119 | 120).
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 a", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 a", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 a", std::string(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 a", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 a", std::string(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"119 a", std::string(119, 'a'),
       "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {"120 a", std::string(120, 'a'),
       "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hash(c.message, GetParam()), c.digest);
  }
}

TEST_P(Sha256ImplementationTest, PiecewiseFeedingMatchesOneCall) {
  const std::string message = RandomBytes(1000, 7);
  const std::string whole = Hash(message, GetParam());
  // The sizes lie around the 64-byte block and the padding limit. With 999 the last piece is a
  // single byte, with 64 it is 40 bytes.
  for (std::size_t piece : {1, 55, 56, 63, 64, 65, 999}) {
    SCOPED_TRACE(piece);
    Sha256 hasher(GetParam());
    for (std::size_t at = 0; at < message.size(); at += piece) {
      hasher.Update(message.data() + at, std::min(piece, message.size() - at));
      // An empty update between pieces must leave the state as it is.
      hasher.Update(message.data(), 0);
    }
    EXPECT_EQ(hasher.FinalizeHex(), whole);
  }
}

// The generator replaces the default numeric suffixes, so a failing test names its compression
// function.
INSTANTIATE_TEST_SUITE_P(All, Sha256ImplementationTest,
                         ::testing::Values(Sha256Implementation::kPortable,
                                           Sha256Implementation::kShaNi),
                         [](const ::testing::TestParamInfo<Sha256Implementation>& info) {
                           return info.param == Sha256Implementation::kShaNi ? "ShaNi" : "Portable";
                         });

TEST(Sha256Test, ShaNiAgreesWithPortableOnRandomMessagesAndSplits) {
  if (!Sha256ShaNiSupported()) GTEST_SKIP() << "CPU has no SHA extensions";
  std::mt19937 rng(2024);
  const std::string data = RandomBytes(70000, 99);
  for (int round = 0; round < 300; ++round) {
    // The first 200 rounds stay below 300 bytes, where the padding cases come up often; the other
    // 100 go up to 69,999 bytes.
    const std::size_t length = rng() % (round < 200 ? 300 : data.size());
    SCOPED_TRACE(length);
    Sha256 portable(Sha256Implementation::kPortable);
    Sha256 shani(Sha256Implementation::kShaNi);
    // Without this check a silent fallback would have the portable code compared with itself.
    ASSERT_EQ(shani.implementation(), Sha256Implementation::kShaNi);
    portable.Update(data.data(), length);
    for (std::size_t at = 0; at < length;) {
      // Pieces are 0 to 199 bytes long, so they start and end anywhere within a block. A piece of
      // 0 does not advance but only adds an empty update.
      const std::size_t piece = std::min<std::size_t>(rng() % 200, length - at);
      shani.Update(data.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(shani.FinalizeHex(), portable.FinalizeHex());
  }
}

// The automatic choice must follow what the CPU reports.
TEST(Sha256Test, AutoUsesTheFastestSupportedImplementation) {
  EXPECT_EQ(Sha256().implementation(), Sha256AutoImplementation());
  EXPECT_EQ(Sha256AutoImplementation(), Sha256ShaNiSupported() ? Sha256Implementation::kShaNi
                                                               : Sha256Implementation::kPortable);
  // Asking for the extensions on a CPU without them must still hash.
  EXPECT_EQ(Hash("abc", Sha256Implementation::kShaNi),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class Sha256FileTest : public ::testing::Test {
 protected:
  fs::path Write(const char* name, const std::string& bytes) {
    const fs::path path = dir() / name;
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  const fs::path& dir() const { return temp_.path(); }

  fixtures::TempFolder temp_{"bm-sha256-"};
};

TEST_F(Sha256FileTest, HashesWholeFiles) {
  EXPECT_EQ(ComputeFileSha256(Write("empty.bin", "")), kEmptyDigest);
  // Longer than one read chunk, so the chunk boundary falls mid-block.
  const std::string big = RandomBytes((1 << 20) + 100, 3);
  // The reference uses the portable code, so the first check below compares it with the automatic
  // choice.
  const std::string expected = Hash(big, Sha256Implementation::kPortable);
  const fs::path path = Write("big.bin", big);
  EXPECT_EQ(ComputeFileSha256(path), expected);
  EXPECT_EQ(ComputeFileSha256(path, Sha256Implementation::kPortable), expected);
}

TEST_F(Sha256FileTest, UnreadableFilesGiveNoValue) {
  EXPECT_EQ(ComputeFileSha256(dir() / "missing.bin"), std::nullopt);
  // A folder must give no value, and not the digest of zero bytes.
  EXPECT_EQ(ComputeFileSha256(dir()), std::nullopt);
}

TEST_F(Sha256FileTest, HashesStreamRanges) {
  // The size sets the limits used below: offset 500 plus 1 MiB ends exactly at the last byte, and
  // offset 501 runs one byte past it.
  const std::string data = RandomBytes((1 << 20) + 500, 5);
  std::ifstream file(Write("image.bin", data), std::ios::binary);
  ASSERT_TRUE(file.is_open());
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t count;
    bool ok;
  };
  const Case cases[] = {
      {"start", 0, 100, true},
      {"middle", 12345, 4096, true},
      {"across the read chunk", 300, (1 << 20) + 100, true},
      {"exactly to the end", 500, (1 << 20), true},
      {"zero bytes", 77, 0, true},
      {"one byte past the end", 501, (1 << 20), false},
      {"starts past the end", data.size() + 10, 1, false},
      {"beyond any stream offset", UINT64_MAX, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed range must not spoil the next one: the stream's error flags
    // are cleared by every call.
    const std::optional<std::string> digest = ComputeStreamRangeSha256(file, c.offset, c.count);
    // Leaves before the expected digest is built, because substr throws when its start lies beyond
    // the end of the data.
    if (!c.ok) {
      EXPECT_EQ(digest, std::nullopt);
      continue;
    }
    const std::string expected =
        Hash(data.substr(c.offset, c.count), Sha256Implementation::kPortable);
    EXPECT_EQ(digest, expected);
  }

  // Any input stream will do, not just a file. Of these 1,000 bytes, 11 from offset 990 would need
  // 1,001.
  std::istringstream memory(data.substr(0, 1000));
  EXPECT_EQ(ComputeStreamRangeSha256(memory, 10, 20),
            Hash(data.substr(10, 20), Sha256Implementation::kPortable));
  EXPECT_EQ(ComputeStreamRangeSha256(memory, 990, 11), std::nullopt);
}

}  // namespace
}  // namespace brackenmoore::assets
