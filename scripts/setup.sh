#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# (Qt's TLS backend comes with qt6-base-dev's network library and loads the
# OpenSSL library that openssl brings; the update tests run python3's server.)
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config g++ g++-multilib gcc-multilib
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libpcap-dev qemu-user iproute2 util-linux
  qt6-base-dev qt6-base-dev-tools libzstd-dev zstd fonts-dejavu-core xvfb xdotool x11-apps stress-ng rt-tests
  imagemagick openssl python3
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
