#!/usr/bin/env bash
# Whether every failed Windows test failed only because Wine could not start a
# process:
#   scripts/only-wine-start-failures.sh <ctest log> <LastTestsFailed.log>
# Under Wine 8, with two tests at once, a process start now and then fails for
# no reason the test can see (never reproduced with one test alone). Inside
# Ninja's link rule, Wine's cmd.exe then reports its own program as unknown:
# "Can't recognize 'C:\windows\system32\cmd.exe /C ...'"; Ninja starting a
# compiler says "ninja: fatal: CreateProcess: Internal error." (a compiler that
# is really missing gives "The system cannot find the file specified."
# instead). Exits 0 and prints the failed tests' names when each one's output
# in the log holds one of those lines; exits 1 when a failed test has none, or
# nothing failed.
set -euo pipefail
log=$1
failed_list=$2

failed_output() {  # the output the log holds for the failed test $1
  awk -v name="$1" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      inside = index($0, " " name " ") > 0 && /\*\*\*(Failed|Timeout|Exception)/
      next
    }
    /^ +Start +[0-9]+: / { inside = 0; next }
    inside { print }' "$log"
}

wine_start_failure="Can't recognize 'C:\\windows\\system32\\cmd.exe "
ninja_start_failure="ninja: fatal: CreateProcess: Internal error."
failed_tests=$(cut -d: -f2- "$failed_list" 2>/dev/null || true)
[ -n "$failed_tests" ] || exit 1
while IFS= read -r name; do
  [ -n "$name" ] || continue
  # grep reads to the end: with -q it would stop at the first match, awk
  # would die of SIGPIPE, and pipefail would take that for "no match".
  if ! failed_output "$name" | grep -iF -e "$wine_start_failure" -e "$ninja_start_failure" >/dev/null; then exit 1; fi
done <<<"$failed_tests"
echo "$failed_tests"
