#!/usr/bin/env bash
# Installs the Debian packages the builds need, on Debian 12 (bookworm), where they were chosen: about
# 3.4 GB installed, 1.5 GB of it the cross C++ library. Runs apt-get update once, installs only what
# is missing, and prints the exact command when not run as root.
set -euo pipefail

packages=(
  cmake make pkg-config g++ g++-multilib
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  googletest
  libunicorn-dev libelf-dev libdw-dev python3-jsonschema
  clang
  gdb-multiarch openocd
  qemu-system-arm qemu-user
  cppcheck clang-tidy
  lcov
)

# clang's runtime libraries (libFuzzer's, the sanitizers') are packaged per LLVM version: the one the
# clang package depends on, libclang-rt-14-dev on Debian 12 (the fallback while the package lists
# are still empty), libclang-rt-N-dev on the releases after it.
clang_runtime() {
  local version
  version=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  echo "libclang-rt-${version:-14}-dev"
}

find_missing() {
  local p
  missing=()
  for p in "${packages[@]}" "$(clang_runtime)"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
}

find_missing
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# Again with the lists just read, which name the clang runtime of this release.
find_missing
apt-get install -y -q --no-install-recommends "${missing[@]}"
