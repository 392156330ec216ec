// SHA-256 throughput: ComputeFileSha256 on a large file (warm cache) and
// Sha256::Update on memory, once per compression function.
//
// BM_SHA256_FILE  file to hash (default /tmp/bm_sha256_bench_<MiB>mib.bin,
//                 created when missing or of another size)
// BM_SHA256_MIB   size of the created file in MiB (default 512)
//
// Compare with: openssl dgst -sha256 <the same file>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "assets/sha256.h"

namespace {

namespace fs = std::filesystem;
using brackenmoore::assets::ComputeFileSha256;
using brackenmoore::assets::Sha256;
using brackenmoore::assets::Sha256Implementation;
using brackenmoore::assets::Sha256ShaNiSupported;

std::vector<char> RandomBytes(std::size_t size) {
  std::mt19937_64 rng(42);
  std::vector<char> bytes(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = rng();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  return bytes;
}

std::uint64_t FileMebibytes() {
  const char* text = std::getenv("BM_SHA256_MIB");
  const long long mib = text ? std::atoll(text) : 0;
  return mib > 0 ? static_cast<std::uint64_t>(mib) : 512;
}

// The file is made once per run and then stays in the page cache, so the
// figure is the hash plus reading from memory, as for openssl on the same file.
const fs::path& BenchFile() {
  static const fs::path path = [] {
    const std::uint64_t size = FileMebibytes() << 20;
    const char* named = std::getenv("BM_SHA256_FILE");
    const fs::path file =
        named && *named ? fs::path(named)
                        : fs::temp_directory_path() /
                              ("bm_sha256_bench_" + std::to_string(FileMebibytes()) + "mib.bin");
    std::error_code ec;
    if (fs::file_size(file, ec) == size && !ec) return file;
    if (named && *named && fs::exists(file, ec)) return file;  // hash the given file as it is
    const std::vector<char> chunk = RandomBytes(1 << 20);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::uint64_t written = 0; written < size; written += chunk.size()) {
      // Vary each chunk a little so no two are identical.
      out.write(reinterpret_cast<const char*>(&written), sizeof(written));
      out.write(chunk.data() + sizeof(written),
                static_cast<std::streamsize>(chunk.size() - sizeof(written)));
    }
    return file;
  }();
  return path;
}

bool Unsupported(benchmark::State& state, Sha256Implementation implementation) {
  if (implementation == Sha256Implementation::kShaNi && !Sha256ShaNiSupported()) {
    state.SkipWithError("CPU has no SHA extensions");
    return true;
  }
  return false;
}

void BM_FileSha256(benchmark::State& state, Sha256Implementation implementation) {
  if (Unsupported(state, implementation)) return;
  const fs::path& file = BenchFile();
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file, ec);
  if (!ComputeFileSha256(file, implementation)) {  // also warms the cache
    state.SkipWithError("cannot read the benchmark file");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeFileSha256(file, implementation));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(file.string());
}
BENCHMARK_CAPTURE(BM_FileSha256, auto, Sha256Implementation::kAuto) -> Unit(benchmark::kMillisecond)
    -> UseRealTime();
BENCHMARK_CAPTURE(BM_FileSha256, portable, Sha256Implementation::kPortable)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FileSha256, shani, Sha256Implementation::kShaNi)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Update(benchmark::State& state, Sha256Implementation implementation) {
  if (Unsupported(state, implementation)) return;
  const std::vector<char> data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Sha256 hasher(implementation);
    hasher.Update(data.data(), data.size());
    benchmark::DoNotOptimize(hasher.Finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(BM_Update, portable, Sha256Implementation::kPortable)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Update, shani, Sha256Implementation::kShaNi)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
