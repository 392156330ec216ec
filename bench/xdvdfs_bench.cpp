// Disc image throughput on a generated game image of ~3,000 files and ~1 GiB
// (warm cache): full-tree extraction, a resumed extraction that finds every
// file in place, validation, and hashing default.xex (16 MiB) alone.
//
// BM_XDVDFS_DIR    work folder; holds bench.iso (kept between runs made with
//                  the same settings) and the extraction folder out/
//                  (default <temp>/bm_xdvdfs_bench)
// BM_XDVDFS_MIB    approximate data size in MiB (default 1024)
// BM_XDVDFS_FILES  number of files (default 3000)
//
// bench/compare.sh takes the resume, validation and hashing figures from here;
// full extractions it times with xdvdfs_extract_once, against cp -r.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "assets/asset_manager.h"
#include "assets/xdvdfs.h"
#include "fixtures/xdvdfs_image_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace brackenmoore::assets;
using brackenmoore::fixtures::ImageItem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kXexSize = 16 * kMiB;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  const long long value = text ? std::atoll(text) : 0;
  return value > 0 ? static_cast<std::uint64_t>(value) : fallback;
}

fs::path WorkFolder() {
  const char* named = std::getenv("BM_XDVDFS_DIR");
  return named && *named ? fs::path(named) : fs::temp_directory_path() / "bm_xdvdfs_bench";
}

// A tree shaped like the game: a 16 MiB default.xex, cooked packages (some
// in sub-folders), movies and localization files of varied sizes.
std::vector<ImageItem> BenchItems() {
  const std::uint64_t files = EnvNumber("BM_XDVDFS_FILES", 3000);
  const std::uint64_t data = EnvNumber("BM_XDVDFS_MIB", 1024) * kMiB;
  std::vector<ImageItem> items = brackenmoore::fixtures::GameTreeItems(
      {.xex_size = kXexSize, .packages = 0, .movies = 0, .localization_files = 1});
  const std::uint64_t fixed = items.size();
  const std::uint64_t spread = files > fixed ? files - fixed : 0;
  std::uint64_t weight_sum = 0;
  for (std::uint64_t i = 0; i < spread; ++i) weight_sum += 1 + (i * 7919) % 13;
  const std::uint64_t budget = data > kXexSize ? data - kXexSize : 0;
  for (std::uint64_t i = 0; i < spread; ++i) {
    std::string path;
    if (i % 150 == 0) {
      path = "BrackenmooreGame/Movies/Movie" + std::to_string(i) + ".bik";
    } else if (i % 5 == 0) {
      path = "BrackenmooreGame/Localization/L" + std::to_string(i % 9) + "/Text" +
             std::to_string(i) + ".int";
    } else if (i % 3 == 0) {
      path = "BrackenmooreGame/CookedXenon/Maps/Map" + std::to_string(i) + ".xxx";
    } else {
      path = "BrackenmooreGame/CookedXenon/Package" + std::to_string(i) + ".xxx";
    }
    const std::uint64_t size = budget * (1 + (i * 7919) % 13) / (weight_sum ? weight_sum : 1);
    items.push_back({path, false, {}, size ? size : 1});
  }
  return items;
}

const XdvdfsImage& BenchImage() {
  static const XdvdfsImage image = [] {
    const fs::path folder = WorkFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path iso = folder / "bench.iso";
    // Kept between runs; rebuilt when missing or made with other settings.
    const fs::path stamp = folder / "bench.iso.settings";
    const std::string settings = "files=" + std::to_string(EnvNumber("BM_XDVDFS_FILES", 3000)) +
                                 " mib=" + std::to_string(EnvNumber("BM_XDVDFS_MIB", 1024)) +
                                 " layout=1\n";
    std::string existing;
    {
      std::ifstream in(stamp);
      std::getline(in, existing);
      existing += "\n";
    }
    if (existing != settings || !fs::is_regular_file(iso, ec)) {
      std::string error;
      if (!brackenmoore::fixtures::WriteXdvdfsImage(iso, BenchItems(), {}, &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", iso.string().c_str(), error.c_str());
        std::exit(1);
      }
      std::ofstream(stamp) << settings;
    }
    XdvdfsResult opened = OpenXdvdfsIso(iso);
    if (!opened.ok) {
      std::fprintf(stderr, "%s\n", opened.error.c_str());
      std::exit(1);
    }
    return opened.image;
  }();
  return image;
}

std::uint64_t DataBytes(const XdvdfsImage& image) {
  std::uint64_t total = 0;
  for (const XdvdfsEntry& entry : image.entries) total += entry.is_dir ? 0 : entry.size;
  return total;
}

fs::path OutFolder() { return WorkFolder() / "out"; }

void BM_ExtractFullTree(benchmark::State& state) {
  const XdvdfsImage& image = BenchImage();
  std::error_code ec;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(OutFolder(), ec);
    state.ResumeTiming();
    std::string error;
    if (!ExtractXdvdfsIso(image, OutFolder(), false, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DataBytes(image)));
  state.counters["files"] = static_cast<double>(image.entries.size());
}
BENCHMARK(BM_ExtractFullTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractResume(benchmark::State& state) {
  const XdvdfsImage& image = BenchImage();
  std::string error;
  if (!ExtractXdvdfsIso(image, OutFolder(), false, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!ExtractXdvdfsIso(image, OutFolder(), false, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}
BENCHMARK(BM_ExtractResume)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidateImage(benchmark::State& state) {
  const XdvdfsImage& image = BenchImage();
  for (auto _ : state) {
    const ValidationReport report = ValidateGameSource(image.iso_path);
    if (!report.valid) {
      state.SkipWithError(report.errors.front().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ValidateImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashXexAlone(benchmark::State& state) {
  const XdvdfsImage& image = BenchImage();
  const XdvdfsEntry* xex = image.FindFile("default.xex");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeXdvdfsEntrySha256(image, *xex));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xex->size));
}
BENCHMARK(BM_HashXexAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
