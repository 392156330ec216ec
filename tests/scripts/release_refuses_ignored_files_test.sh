#!/usr/bin/env bash
# scripts/release.sh packs game/, src/assets and src/config into the program:
# an ignored file there (an editor's swap file) would end up in a build that
# claims to be the commit, so the script refuses it like any other change.
#   release_refuses_ignored_files_test.sh <source dir>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$source_dir" "$work/clone"
cd "$work/clone"

touch game/src/.main.cpp.swp
if output=$(scripts/release.sh 2>&1); then
  echo "release.sh built a release with an ignored file in the packed sources" >&2
  exit 1
fi
if ! grep -F '!! game/src/.main.cpp.swp' <<<"$output" >/dev/null; then
  echo "release.sh refused without naming the ignored file:" >&2
  echo "$output" >&2
  exit 1
fi
if [ -e build/release ]; then
  echo "release.sh started building before it refused" >&2
  exit 1
fi
echo "refused: ignored file in the packed sources"
