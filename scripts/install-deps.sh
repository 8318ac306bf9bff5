#!/usr/bin/env bash
# Installs every Debian package that the build, the simulator and the tests need.
# Cheap when everything is already there: apt runs only for what is missing.
set -euo pipefail

packages=(
  make cmake g++ clang libclang-rt-14-dev
  googletest libgtest-dev
  g++-mipsel-linux-gnu binutils-mipsel-linux-gnu
  lzma-dev lzma-alone
  libunicorn-dev libelf-dev nlohmann-json3-dev
  python3 python3-pyelftools pkgconf
  zlib1g-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
