#!/usr/bin/env bash
# Measures what the SDK download script's progress, stall watch and resume
# cost against plain curl, on loopback, and ends with exactly this line:
#
#   download_vs_curl <ratio>   a 256 MiB release asset: `curl -s -o` of the file
#                              / the download inside the SDK script as the
#                              program writes it (curl.exe path), the median
#                              over interleaved rounds (goal >= 0.9)
#
# The script's download time is the one it reports itself ("[DOWNLOAD-DONE]
# <bytes> <ms>": from the start of Save-Download until the file is complete
# and renamed, curl.exe's start, the watching and the header dump included).
# Lines before the last start with "#" and show the raw figures, among them
# the same download without curl.exe (HttpWebRequest) and the whole script
# (PowerShell's start, the metadata request, SHA-256 and unpacking included).
#
# Needs pwsh (build/tools/powershell/pwsh, from scripts/setup-debian.sh),
# curl, bsdtar and python3. Environment:
#   BENCH_BUILD_DIR  build tree of the native-bench preset (default build/native-bench)
#   BENCH_ROUNDS     rounds of each kind (default 5)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/native-bench}
rounds=${BENCH_ROUNDS:-5}
pwsh=${BENCH_PWSH:-$root/build/tools/powershell/pwsh}
size=$((256 * 1024 * 1024))

note() { echo "# $*"; }
for tool in curl bsdtar python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing" >&2; exit 1; }
done
[ -x "$pwsh" ] || { echo "pwsh is missing: run scripts/setup-debian.sh" >&2; exit 1; }

note "building sdk_script_once in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset native-bench -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" -j2 --target sdk_script_once >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/bm-download.XXXXXX")
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/nocurl" "$work/temp"
ln -s "$(command -v curl)" "$work/bin/curl.exe"
ln -s "$(command -v bsdtar)" "$work/bin/tar.exe"
ln -s "$(command -v bsdtar)" "$work/nocurl/tar.exe"

release=/repos/corvane/corvane-sdk/releases/tags/v0.12.0
cat >"$work/routes.json" <<JSON
{"$release": {"release": {"tag_name": "v0.12.0", "assets": [
  {"name": "corvane-sdk-0.12.0-win-x64.zip", "stored": true,
   "zip": [["sdk/bin/corvane.exe", "corvane"], ["sdk/lib/cmake/corvane/corvaneConfig.cmake", "#"]],
   "zip_filler": ["sdk/share/data.bin", $size]}]}}}
JSON
# The server runs until its standard input (fd 3 here) closes.
mkfifo "$work/server_in"
python3 "$root/tests/doubles/release_server.py" "$work/routes.json" "$work/requests.tsv" \
  <"$work/server_in" >"$work/server_url" &
server_pid=$!
exec 3>"$work/server_in"
for _ in $(seq 1200); do  # the server builds the 256 MiB archive first
  [ -s "$work/server_url" ] && break
  sleep 0.1
done
base=$(head -n1 "$work/server_url")
[ -n "$base" ] || { echo "the release server did not start" >&2; exit 1; }
asset_url=$(curl -s "$base$release" | python3 -c 'import json,sys; print(json.load(sys.stdin)["assets"][0]["browser_download_url"])')

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One run of the SDK script with the tools in $1; prints "<download ms> <whole ms>".
run_script() {
  local bin=$1 dest=$work/dest start end out
  rm -rf "$dest" "$work/temp"/*
  mkdir -p "$dest"
  "$build/bin/sdk_script_once" "$base" "$work/temp/corvane-sdk-win-amd64.zip" "$dest" \
    "$work/temp/brackenmoore_fetch_corvane.ps1"
  start=$(now_ms)
  out=$(cd "$dest" && PATH="$bin:/usr/bin:/bin" NO_COLOR=1 POWERSHELL_TELEMETRY_OPTOUT=1 \
        POWERSHELL_UPDATECHECK=Off "$pwsh" -NoProfile -NonInteractive -ExecutionPolicy Bypass \
        -File "$work/temp/brackenmoore_fetch_corvane.ps1")
  end=$(now_ms)
  local done_line
  done_line=$(grep '^\[DOWNLOAD-DONE\] ' <<<"$out" | tail -n1)
  [ -n "$done_line" ] || { echo "the script failed:" >&2; echo "$out" >&2; exit 1; }
  [ "$(cut -d' ' -f2 <<<"$done_line")" -gt "$size" ] || { echo "short download" >&2; exit 1; }
  echo "$(cut -d' ' -f3 <<<"$done_line") $((end - start))"
}

run_curl() {
  local start end
  rm -f "$work/plain.zip"
  sync
  start=$(now_ms)
  curl -s -o "$work/plain.zip" "$asset_url"
  end=$(now_ms)
  echo $((end - start))
}

note "warming up"
run_script "$work/bin" >/dev/null
run_curl >/dev/null

: >"$work/ratios"
: >"$work/curl_ms"
: >"$work/script_ms"
: >"$work/whole_ms"
for round in $(seq "$rounds"); do
  sync
  read -r download whole < <(run_script "$work/bin")
  plain=$(run_curl)
  echo "$download" >>"$work/script_ms"
  echo "$whole" >>"$work/whole_ms"
  echo "$plain" >>"$work/curl_ms"
  awk -v a="$plain" -v b="$download" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratios"
  note "round $round: curl -o $plain ms, script download $download ms, whole script $whole ms"
done
read -r nocurl_download nocurl_whole < <(run_script "$work/nocurl")
note "without curl.exe (HttpWebRequest): download $nocurl_download ms, whole script $nocurl_whole ms"
note "medians: curl -o $(median <"$work/curl_ms") ms, script download $(median <"$work/script_ms") ms, whole script $(median <"$work/whole_ms") ms"
echo "download_vs_curl $(median <"$work/ratios")"
