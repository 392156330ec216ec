#!/usr/bin/env bash
# Reads the embedded archive with the standard unzip tools: every entry is a
# deflated file (no folder entries) stamped 2025-01-01 00:00, with no extra
# fields and no archive comment, and the entries are exactly the tree's files.
#   source_archive_listing_test.sh <archive.zip> <expected entry list file>
set -euo pipefail
archive=$1
expected=$2

unzip -tq "$archive" >/dev/null
listing=$(zipinfo -l "$archive" | sed -n '3,$p' | sed '$d')
actual=$(printf '%s\n' "$listing" | awk '{print $NF}')
if ! diff <(printf '%s\n' "$actual") "$expected"; then
  echo "entry list differs from the tree" >&2
  exit 1
fi
if printf '%s\n' "$listing" | awk '$1 !~ /^-/ || $7 != "defN" || $8 != "25-Jan-01" || $9 != "00:00"' | grep -q .; then
  echo "entries not deflated files stamped 2025-01-01 00:00:" >&2
  printf '%s\n' "$listing" | awk '$1 !~ /^-/ || $7 != "defN" || $8 != "25-Jan-01" || $9 != "00:00"' >&2
  exit 1
fi
details=$(zipinfo -v "$archive")
if printf '%s\n' "$details" | grep -E 'length of extra field: +[1-9]' >/dev/null; then
  echo "an entry carries an extra field" >&2
  exit 1
fi
if ! printf '%s\n' "$details" | grep 'There is no zipfile comment' >/dev/null; then
  echo "the archive has a comment" >&2
  exit 1
fi
echo "archive listing ok: $(printf '%s\n' "$actual" | wc -l) entries"
