#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if any is
# missing. Safe to run again; does nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine64 wine xvfb x11-utils imagemagick
  googletest libbenchmark-dev
  zip unzip openssl
)
# Node.js and npm check the generated PowerShell scripts; use the machine's own
# when it has them.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
