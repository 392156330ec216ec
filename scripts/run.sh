#!/usr/bin/env bash
# Builds the Windows program and runs it under Wine (the setup window, or a
# headless mode: scripts/run.sh --check-env). Arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup-debian.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target BrackenmooreRecompSetup

set +e
scripts/wine-env.sh build/windows wine64 build/windows/bin/BrackenmooreRecompSetup.exe "$@"
code=$?
set -e
echo "BrackenmooreRecompSetup.exe exited with code $code" >&2
exit "$code"
