// Extracts a whole disc image into a folder once, the way the setup program's
// "Extract all files" does: bench/compare.sh times it against a copy of the
// same tree of files.
//
//   xdvdfs_extract_once <image> <destination> [--memory]
//
// With --memory it also prints "peak_over_idle_bytes <n>": how far the
// process's peak resident memory during opening and extracting rose above
// what it held before (Linux: VmHWM after resetting it, against VmRSS).
// Exit code 0 on success; 1 with the error on standard error.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "assets/xdvdfs.h"

namespace {

// A "Vm...:   1234 kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::stoull(line.substr(length + 1)) * 1024;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <image> <destination> [--memory]\n", argv[0]);
    return 2;
  }
  const bool memory = argc > 3 && std::strcmp(argv[3], "--memory") == 0;
  std::optional<std::uint64_t> idle;
  if (memory) {
    // Writing 5 resets the peak to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    idle = StatusBytes("VmRSS");
  }

  using namespace brackenmoore::assets;
  const XdvdfsResult opened = OpenXdvdfsIso(argv[1]);
  if (!opened.ok) {
    std::fprintf(stderr, "%s\n", opened.error.c_str());
    return 1;
  }
  std::string error;
  if (!ExtractXdvdfsIso(opened.image, argv[2], /*xex_only=*/false, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  if (memory) {
    const std::optional<std::uint64_t> peak = StatusBytes("VmHWM");
    if (!idle || !peak) {
      std::fprintf(stderr, "no VmRSS/VmHWM in /proc/self/status\n");
      return 1;
    }
    std::printf("peak_over_idle_bytes %llu\n",
                static_cast<unsigned long long>(*peak > *idle ? *peak - *idle : 0));
  }
  return 0;
}
