#!/usr/bin/env bash
# Writes the release's README for Windows users (docs/README-Windows.md) to
# <out> with CR LF line ends, as Notepad and every Windows editor show it:
#   scripts/release-readme.sh <out>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sed 's/\r$//; s/$/\r/' "$root/docs/README-Windows.md" >"$1"
