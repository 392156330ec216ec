#!/usr/bin/env bash
# Makes a release from the commit checked out here:
#   scripts/release.sh [--allow-dirty]
# Builds the Windows program from scratch in build/release (preset "release":
# Release, no tests) and writes dist/BrackenmooreRecompSetup-<version>-win64.zip
# holding the program, README.txt (for Windows users), NOTICE.txt, the licence texts of the runtime
# libraries linked into the program, and SHA256SUMS over all of them. Prints
# the zip's path and the program's SHA-256 on standard output.
#
# The same commit built with the same toolchain gives the same program bytes
# in any folder on any day, and the zip is the same too (file times are the
# commit's), so anyone can rebuild a release and compare the digest.
# --allow-dirty builds uncommitted changes too; such a build is no release.
set -euo pipefail

usage="usage: $0 [--allow-dirty]"
allow_dirty=0
for arg in "$@"; do
  case "$arg" in
    --allow-dirty) allow_dirty=1 ;;
    *)
      echo "$usage" >&2
      exit 2
      ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# 1. The commit, and nothing beside it.
if ! git rev-parse --verify -q HEAD >/dev/null; then
  echo "Not a git checkout with a commit: $root" >&2
  exit 1
fi
# Ignored files under the folders packed into the program's embedded sources
# would be packed too: they count as changes.
changes=$(
  git status --porcelain --untracked-files=all
  git status --porcelain --untracked-files=all --ignored=matching -- game src/assets src/config | grep '^!! ' || true
)
if [ -n "$changes" ] && [ "$allow_dirty" -eq 0 ]; then
  echo "The checkout has changes that are not committed; commit them, or pass --allow-dirty for a build that is no release:" >&2
  echo "$changes" >&2
  exit 1
fi
commit=$(git rev-parse HEAD)
source_text="commit $commit"
[ -n "$changes" ] && source_text="$source_text with uncommitted changes"
# File times inside the zip; SOURCE_DATE_EPOCH wins, as in other reproducible builds.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}

# 2. The toolchain, and a build from scratch. Build output goes to standard
#    error so that standard output carries only the results.
scripts/setup-debian.sh --packages-only
build=build/release
rm -rf "$build"
cmake --preset release >&2
cmake --build --preset release --target BrackenmooreRecompSetup -j "${BM_JOBS:-2}" >&2

# What the configuration recorded: cache entries, and the compilers it found.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
compiler_of() { sed -n "s/^set(CMAKE_$1_COMPILER \"\(.*\)\")\$/\1/p" "$build"/CMakeFiles/*/CMake"$1"Compiler.cmake; }
version=$(cache_value CMAKE_PROJECT_VERSION)
cxx=$(command -v "$(compiler_of CXX)")
windres=$(command -v "$(compiler_of RC)")
name=BrackenmooreRecompSetup-$version-win64

# The Debian package that installed a file of the toolchain.
package_of() { dpkg -S "$(realpath -s "$1")" | head -n 1 | cut -d: -f1; }

# 3. The archive's files. The program links the GCC runtime (libgcc,
#    libstdc++) and the mingw-w64 runtime (C runtime, winpthreads) statically;
#    their licence texts come from the packages that installed them.
gcc_package=$(package_of "$("$cxx" -print-file-name=libstdc++.a)")
mingw_package=$(package_of "$("$cxx" -print-file-name=libwinpthread.a)")
toolchain_packages=$(
  {
    package_of "$cxx"
    package_of "$("$cxx" -print-file-name=libgcc.a)"
    echo "$mingw_package"
    package_of "$(cache_value CMAKE_LINKER)"
    package_of "$windres"
    echo cmake ninja-build
  } | tr ' ' '\n' | LC_ALL=C sort -u
)
stage=$build/package
mkdir -p "$stage/licenses" dist
cp "$build/bin/BrackenmooreRecompSetup.exe" "$stage/"
# The README for Windows users; this developer README stays in the repository.
scripts/release-readme.sh "$stage/README.txt"
cp "/usr/share/doc/$gcc_package/copyright" "$stage/licenses/gcc-runtime.txt"
cp /usr/share/common-licenses/GPL-3 "$stage/licenses/GPL-3.txt"
cp "/usr/share/doc/$mingw_package/copyright" "$stage/licenses/mingw-w64-runtime.txt"

{
  echo "BrackenmooreRecomp Setup $version for 64-bit Windows"
  echo "Built from $source_text"
  echo "Copyright (C) The BrackenmooreRecomp Setup developers"
  echo
  echo "No game data is included: the program works on your own copy of the game."
  echo
  echo "BrackenmooreRecompSetup.exe holds these runtime libraries of the toolchain"
  echo "that built it, linked in statically:"
  echo "  GCC's libgcc and libstdc++: GPL 3 with the GCC Runtime Library Exception,"
  echo "    see licenses/gcc-runtime.txt and licenses/GPL-3.txt"
  echo "  the mingw-w64 C runtime and winpthreads: ZPL 2.1 and the licences listed"
  echo "    in licenses/mingw-w64-runtime.txt"
  echo
  echo "Toolchain (Debian packages):"
  for package in $toolchain_packages; do
    dpkg-query -W -f='  ${Package} ${Version}\n' "$package"
  done
  echo
  echo "SHA256SUMS holds the SHA-256 of the other files. On Windows, compare a"
  echo "file's digest with its line there, in PowerShell:"
  echo "  Get-FileHash BrackenmooreRecompSetup.exe -Algorithm SHA256"
  echo "or in a Command Prompt:"
  echo "  certutil -hashfile BrackenmooreRecompSetup.exe SHA256"
  echo "On Linux or macOS, check them all with"
  echo "  sha256sum -c SHA256SUMS"
} >"$stage/NOTICE.txt"

# 4. SHA256SUMS and the zip: entries in byte order, fixed modes, the commit's
#    time on every file, times stored as UTC and no extra attributes.
(
  cd "$stage"
  find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS
  find . -type d -exec chmod 0755 {} +
  find . -type f -exec chmod 0644 {} +
  find . -exec touch -h -d "@$epoch" {} +
  rm -f "$root/dist/$name.zip"
  find . -type f -printf '%P\n' | LC_ALL=C sort | TZ=UTC zip -X -D -q "$root/dist/$name.zip" -@
)

digest=$(sha256sum "$stage/BrackenmooreRecompSetup.exe" | cut -d' ' -f1)
echo "dist/$name.zip"
echo "$digest  BrackenmooreRecompSetup.exe"
