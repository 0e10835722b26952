#!/usr/bin/env bash
# Installs the Debian packages the builds need. Runs apt-get update once, installs only what is
# missing, and prints the exact command when not run as root.
set -euo pipefail

packages=(
  cmake make pkg-config g++ g++-multilib
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  googletest
  libunicorn-dev libelf-dev libdw-dev python3-jsonschema
  clang libclang-rt-14-dev
  gdb-multiarch openocd
  qemu-system-arm qemu-user
  cppcheck clang-tidy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
