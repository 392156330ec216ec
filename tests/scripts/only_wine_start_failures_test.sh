#!/usr/bin/env bash
# scripts/only-wine-start-failures.sh decides whether scripts/test.sh runs the
# failed Windows tests once more; long logs must not change its answer.
#   only_wine_start_failures_test.sh <source dir>
set -euo pipefail
check=$1/scripts/only-wine-start-failures.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A ctest log in which test $1 failed with output $2, then a long tail.
write_log() {
  {
    echo "      Start  7: Pipelines.Build"
    echo " 7/40 Test  #7: Pipelines.Build ..................***Failed   91.00 sec"
    printf '%s\n' "$1"
    # Far more than a pipe holds: a reader that stops early kills the writer.
    for i in $(seq 1 6000); do echo "[$i/6000] Building CXX object with a long enough line of output"; done
    echo "      Start  8: Pipelines.Other"
    echo " 8/40 Test  #8: Pipelines.Other ..................   Passed    1.00 sec"
  } >"$work/log"
  echo "7:Pipelines.Build" >"$work/failed"
}

status=0
write_log "Can't recognize 'C:\\windows\\system32\\cmd.exe /C cd /D C:\\x && link.exe' as an internal or external command"
if ! names=$("$check" "$work/log" "$work/failed") || [ "$names" != "Pipelines.Build" ]; then
  echo "a test that failed only to start cmd.exe is not run again (answer: '${names:-}')" >&2
  status=1
fi
write_log "ninja: fatal: CreateProcess: Internal error."
if ! names=$("$check" "$work/log" "$work/failed") || [ "$names" != "Pipelines.Build" ]; then
  echo "a test whose Ninja failed only to start a compiler is not run again (answer: '${names:-}')" >&2
  status=1
fi
write_log "CreateProcess failed: The system cannot find the file specified."
if "$check" "$work/log" "$work/failed" >/dev/null; then
  echo "a test whose compiler is missing would be run again" >&2
  status=1
fi
write_log "Expected equality of these values"
if "$check" "$work/log" "$work/failed" >/dev/null; then
  echo "a test that failed for another reason would be run again" >&2
  status=1
fi
: >"$work/failed"
if "$check" "$work/log" "$work/failed" >/dev/null; then
  echo "a run without failed tests asks for a rerun" >&2
  status=1
fi
exit "$status"
