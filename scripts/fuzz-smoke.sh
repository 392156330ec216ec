#!/usr/bin/env bash
# Runs every fuzz target of a native build briefly (BM_FUZZ_SECONDS, default
# 30) from an empty corpus. Longer runs: see README.
set -euo pipefail
build_dir=${1:-build/native}
seconds=${BM_FUZZ_SECONDS:-30}
status=0
shopt -s nullglob
for fuzzer in "$build_dir"/bin/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  echo "fuzzing $name for ${seconds}s" >&2
  if ! "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=16384 -print_final_stats=0 "$corpus" \
      >"$build_dir/$name.log" 2>&1; then
    echo "$name found a failure; see $build_dir/$name.log" >&2
    tail -n 40 "$build_dir/$name.log" >&2
    status=1
  fi
  rm -rf "$corpus"
done
exit "$status"
