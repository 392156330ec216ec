#!/usr/bin/env bash
# Measures the game-data code against the system's own tools, from one run on
# this machine with warm caches, and ends with exactly these four lines:
#
#   sha256_vs_openssl <ratio>   ComputeFileSha256 throughput on a 512 MiB file
#                               / openssl dgst -sha256 on the same file (goal >= 0.8)
#   extract_vs_cp <ratio>       full-tree ExtractXdvdfsIso throughput on an image of
#                               ~3,000 files and ~1 GiB / cp of that image to the
#                               same disk (goal >= 0.9)
#   validate_over_hash <ratio>  ValidateGameSource time on that image / hashing its
#                               16 MiB default.xex alone (goal <= 1.5)
#   resume_seconds <seconds>    a second extraction of the same tree, which finds
#                               every file in place and reads no file data
#
# Every timing is a median (three runs for hashing, five for the image, whose
# figures vary more with the file system). Lines before the last four start
# with "#" and show the raw figures.
#
# Environment:
#   BENCH_BUILD_DIR  build tree of the native-bench preset (default build/native-bench)
#   BENCH_WORK_DIR   scratch folder for the ~2.5 GB of files (default: a new
#                    folder under ${TMPDIR:-/tmp}, removed at the end)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/native-bench}

if [ -n "${BENCH_WORK_DIR:-}" ]; then
  work=$BENCH_WORK_DIR
  mkdir -p "$work"
  keep_work=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/bm-compare.XXXXXX")
  keep_work=0
fi
cleanup() {
  if [ "$keep_work" = 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

note() { echo "# $*"; }

# --- tools -------------------------------------------------------------------
if ! command -v openssl >/dev/null 2>&1; then
  note "installing openssl"
  sudo_cmd=""
  if [ "$(id -u)" != 0 ]; then sudo_cmd=sudo; fi
  $sudo_cmd apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq openssl >/dev/null
fi

note "building the benchmarks in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset native-bench -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" -j2 --target sha256_bench xdvdfs_bench >/dev/null

# --- helpers -----------------------------------------------------------------
now_ns() { date +%s%N; }

# Median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Milliseconds of one command, its output discarded.
time_ms() {
  local start end
  start=$(now_ns)
  "$@" >/dev/null
  end=$(now_ns)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) / 1000000 }'
}

# Median real time in ms of benchmark $2 from Google Benchmark CSV file $1.
bench_ms() {
  awk -F, -v name="\"$2/real_time_median\"" '
    $1 == name {
      t = $3; unit = $5
      if (unit == "ns") t /= 1000000; else if (unit == "us") t /= 1000; else if (unit == "s") t *= 1000
      print t; found = 1
    }
    END { if (!found) exit 1 }' "$1"
}

ratio() { awk "BEGIN { printf \"%.6f\", $1 }"; }

bench_args=(--benchmark_report_aggregates_only=true --benchmark_format=csv)

# --- SHA-256 against openssl ---------------------------------------------------
sha_file=$work/sha256_512mib.bin
note "SHA-256 of a 512 MiB file"
# A first short run writes the file; written back to disk before timing starts.
BM_SHA256_FILE=$sha_file BM_SHA256_MIB=512 \
  "$build/bin/sha256_bench" --benchmark_filter='^BM_FileSha256/auto' --benchmark_min_time=0.01 \
  >/dev/null 2>&1
sync
BM_SHA256_FILE=$sha_file BM_SHA256_MIB=512 \
  "$build/bin/sha256_bench" --benchmark_filter='^BM_FileSha256/auto' --benchmark_repetitions=3 \
  "${bench_args[@]}" \
  >"$work/sha256.csv" 2>/dev/null
sha_ms=$(bench_ms "$work/sha256.csv" BM_FileSha256/auto)
openssl dgst -sha256 "$sha_file" >/dev/null  # warm the cache
openssl_ms=$(for _ in 1 2 3; do time_ms openssl dgst -sha256 "$sha_file"; done | median)
note "ComputeFileSha256 ${sha_ms} ms, openssl dgst -sha256 ${openssl_ms} ms"
rm -f "$sha_file"

# --- XDVDFS extraction, validation and resume -----------------------------------
xdvdfs_dir=$work/xdvdfs
note "XDVDFS image of ~3,000 files and ~1 GiB"
BM_XDVDFS_DIR=$xdvdfs_dir "$build/bin/xdvdfs_bench" --benchmark_filter=BM_HashXexAlone \
  --benchmark_min_time=0.01 >/dev/null 2>&1
sync
BM_XDVDFS_DIR=$xdvdfs_dir "$build/bin/xdvdfs_bench" --benchmark_repetitions=5 "${bench_args[@]}" \
  >"$work/xdvdfs.csv" 2>/dev/null
extract_ms=$(bench_ms "$work/xdvdfs.csv" BM_ExtractFullTree)
resume_ms=$(bench_ms "$work/xdvdfs.csv" BM_ExtractResume)
validate_ms=$(bench_ms "$work/xdvdfs.csv" BM_ValidateImage)
hash_ms=$(bench_ms "$work/xdvdfs.csv" BM_HashXexAlone)

image=$xdvdfs_dir/bench.iso
image_bytes=$(stat -c %s "$image")
# The resume benchmark leaves the whole tree extracted.
data_bytes=$(find "$xdvdfs_dir/out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
file_count=$(find "$xdvdfs_dir/out" -type f | wc -l)
rm -rf "$xdvdfs_dir/out"

cat "$image" >/dev/null  # warm the cache
cp_ms=$(for _ in 1 2 3 4 5; do
  time_ms cp "$image" "$xdvdfs_dir/copy.iso"
  rm -f "$xdvdfs_dir/copy.iso"
done | median)
note "extraction of $file_count files, $data_bytes bytes: ${extract_ms} ms; cp of $image_bytes bytes: ${cp_ms} ms"
note "ValidateGameSource ${validate_ms} ms, hashing default.xex alone ${hash_ms} ms, resumed extraction ${resume_ms} ms"

# --- the four figures -----------------------------------------------------------
printf 'sha256_vs_openssl %.3f\n' "$(ratio "$openssl_ms / $sha_ms")"
printf 'extract_vs_cp %.3f\n' "$(ratio "($data_bytes / $extract_ms) / ($image_bytes / $cp_ms)")"
printf 'validate_over_hash %.3f\n' "$(ratio "$validate_ms / $hash_ms")"
printf 'resume_seconds %.4f\n' "$(ratio "$resume_ms / 1000")"
