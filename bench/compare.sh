#!/usr/bin/env bash
# Measures the game-data code against the system's own tools, from one run on
# this machine with warm caches, and ends with exactly these four lines:
#
#   sha256_vs_openssl <ratio>      ComputeFileSha256 throughput on a 512 MiB file
#                                  / openssl dgst -sha256 on the same file (goal >= 0.8)
#   extract_vs_copy_tree <ratio>   a full extraction of an image of ~3,000 files and
#                                  ~1 GiB against cp -r of a folder holding exactly
#                                  those files: copy time / extraction time, the
#                                  median over interleaved rounds (goal >= 0.95)
#   validate_over_hash <ratio>     ValidateGameSource time on that image / hashing its
#                                  16 MiB default.xex alone (goal <= 1.5)
#   resume_seconds <seconds>       a second extraction of the same tree, which finds
#                                  every file in place and reads no file data
#
# What the extraction rounds time: each side writes the same files into a new
# folder on the same file system, and its clock runs until `sync -f` has
# written that file system back to disk, so neither side gains by leaving
# dirty pages behind. Before every round a plain `sync` flushes what earlier
# work left, outside the clock. Rounds alternate (extraction, copy,
# extraction, ...), BENCH_ROUNDS of each (default 7, at least 7), after one
# untimed pair, so drift on a shared machine hits both sides alike; every
# round's pair gives one ratio.
# The extraction is xdvdfs_extract_once (open the image, ExtractXdvdfsIso, the
# process's start and end included, like cp's).
#
# Hashing figures are medians of three runs, validation and resume of five.
# Lines before the last four start with "#" and show the raw figures,
# among them the peak memory of extracting a ~1.5 GiB image over the idle
# process (goal <= 16 MiB).
#
# Environment:
#   BENCH_BUILD_DIR  build tree of the native-bench preset (default build/native-bench)
#   BENCH_WORK_DIR   scratch folder for up to ~4 GB of files (default: a new
#                    folder under ${TMPDIR:-/tmp}, removed at the end)
#   BENCH_ROUNDS     extraction and copy rounds of each kind (default 7)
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
cmake --build "$build" -j2 --target sha256_bench xdvdfs_bench xdvdfs_extract_once >/dev/null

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

# --- XDVDFS validation and resume ----------------------------------------------
xdvdfs_dir=$work/xdvdfs
note "XDVDFS image of ~3,000 files and ~1 GiB"
BM_XDVDFS_DIR=$xdvdfs_dir "$build/bin/xdvdfs_bench" --benchmark_filter=BM_HashXexAlone \
  --benchmark_min_time=0.01 >/dev/null 2>&1
sync
BM_XDVDFS_DIR=$xdvdfs_dir "$build/bin/xdvdfs_bench" \
  --benchmark_filter='BM_ExtractResume|BM_ValidateImage|BM_HashXexAlone' \
  --benchmark_repetitions=5 "${bench_args[@]}" >"$work/xdvdfs.csv" 2>/dev/null
resume_ms=$(bench_ms "$work/xdvdfs.csv" BM_ExtractResume)
validate_ms=$(bench_ms "$work/xdvdfs.csv" BM_ValidateImage)
hash_ms=$(bench_ms "$work/xdvdfs.csv" BM_HashXexAlone)
note "ValidateGameSource ${validate_ms} ms, hashing default.xex alone ${hash_ms} ms, resumed extraction ${resume_ms} ms"

# --- XDVDFS extraction against a copy of the same tree -------------------------
image=$xdvdfs_dir/bench.iso
# The resume benchmark leaves the whole tree extracted: exactly the files the
# image holds, with their sizes. It is the copy's source.
tree=$xdvdfs_dir/tree
rm -rf "$tree"
mv "$xdvdfs_dir/out" "$tree"
data_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
file_count=$(find "$tree" -type f | wc -l)
cat "$image" >/dev/null                          # both sources start in the page cache
find "$tree" -type f -exec cat {} + >/dev/null

extract_round() { "$build/bin/xdvdfs_extract_once" "$image" "$1" && sync -f "$1"; }
copy_round() { cp -r "$tree" "$1" && sync -f "$1"; }

rounds=${BENCH_ROUNDS:-7}
if [ "$rounds" -lt 7 ]; then rounds=7; fi
target=$xdvdfs_dir/target
ratios=()
extract_times=()
copy_times=()
note "extraction and cp -r of $file_count files, $data_bytes bytes, $rounds rounds each"
# One untimed pair first, so that the first timed round starts like the others.
for step in extract_round copy_round; do
  rm -rf "$target"; sync
  "$step" "$target"
done
for ((round = 1; round <= rounds; round++)); do
  rm -rf "$target"; sync
  e_ms=$(time_ms extract_round "$target")
  rm -rf "$target"; sync
  c_ms=$(time_ms copy_round "$target")
  rm -rf "$target"
  extract_times+=("$e_ms")
  copy_times+=("$c_ms")
  ratios+=("$(ratio "$c_ms / $e_ms")")
  note "round $round: extraction ${e_ms} ms, cp -r ${c_ms} ms, ratio ${ratios[-1]}"
done
sync
extract_ms=$(printf '%s\n' "${extract_times[@]}" | median)
copy_ms=$(printf '%s\n' "${copy_times[@]}" | median)
extract_ratio=$(printf '%s\n' "${ratios[@]}" | median)
note "medians: extraction ${extract_ms} ms, cp -r ${copy_ms} ms (both with sync -f)"
rm -rf "$tree"

# --- Peak memory of a larger extraction -----------------------------------------
memory_dir=$work/xdvdfs-memory
note "peak memory while extracting an image of ~1,500 files and ~1.5 GiB"
BM_XDVDFS_DIR=$memory_dir BM_XDVDFS_MIB=1536 BM_XDVDFS_FILES=1500 "$build/bin/xdvdfs_bench" \
  --benchmark_filter=BM_HashXexAlone --benchmark_min_time=0.01 >/dev/null 2>&1
peak_bytes=$("$build/bin/xdvdfs_extract_once" "$memory_dir/bench.iso" "$memory_dir/out" --memory |
  awk '$1 == "peak_over_idle_bytes" { print $2 }')
rm -rf "$memory_dir"
note "extract_peak_over_idle_mib $(ratio "$peak_bytes / 1048576") (goal <= 16)"

# --- the four figures -----------------------------------------------------------
printf 'sha256_vs_openssl %.3f\n' "$(ratio "$openssl_ms / $sha_ms")"
printf 'extract_vs_copy_tree %.3f\n' "$extract_ratio"
printf 'validate_over_hash %.3f\n' "$(ratio "$validate_ms / $hash_ms")"
printf 'resume_seconds %.4f\n' "$(ratio "$resume_ms / 1000")"
