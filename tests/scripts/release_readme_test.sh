#!/usr/bin/env bash
# The README that the release zip carries for Windows users: CR LF line ends
# throughout, short, and the sections a player needs.
#   release_readme_test.sh <source dir>
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/scripts/release-readme.sh" "$work/README.txt"
readme=$work/README.txt
status=0
if grep -n -v $'\r$' "$readme" >/dev/null; then
  echo "lines without CR LF:" >&2
  grep -n -v $'\r$' "$readme" | head >&2
  status=1
fi
if grep -n $'\r.' "$readme" >/dev/null; then
  echo "a CR inside a line" >&2
  status=1
fi
lines=$(wc -l <"$readme")
if [ "$lines" -gt 120 ]; then
  echo "$lines lines: more than two pages" >&2
  status=1
fi
for heading in "## Starting it" "## What it downloads and installs" "## Where everything goes" \
  "## Checking the download" "## For game launchers" "## Removing BrackenmooreRecomp"; do
  if ! grep -F "$heading"$'\r' "$readme" >/dev/null; then
    echo "missing section: $heading" >&2
    status=1
  fi
done
for text in "Double-click BrackenmooreRecompSetup.exe" "Run anyway" "Get-FileHash" \
  "certutil -hashfile" "--prepare" "--play" "--remove" "Settings > Apps" "%LOCALAPPDATA%\\BrackenmooreRecomp"; do
  if ! grep -F -- "$text" "$readme" >/dev/null; then
    echo "does not say: $text" >&2
    status=1
  fi
done
if grep -E 'apt-get|scripts/|\.png' "$readme" >/dev/null; then
  echo "speaks of the developers' tools or files that are not in the zip" >&2
  status=1
fi
exit "$status"
