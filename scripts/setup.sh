#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# (Qt's TLS backend comes with qt6-base-dev's network library and loads the
# OpenSSL library that openssl brings; the update tests run python3's server;
# the Windows build takes mingw-w64's cross compilers and runs under Wine.)
#   scripts/setup.sh [--wine32]
# --wine32 also installs 32-bit Wine for the win32 build's tests: it adds the
# i386 architecture to dpkg (and keeps it), which nothing else here needs.
# It first checks that the machine runs 32-bit x86 programs itself
# (scripts/x86-native.sh): where it does not, 32-bit Wine cannot start, and
# once installed its loader is the one /usr/bin/wine picks, so every Wine run
# would fail, the 64-bit ones too. There nothing is installed, one line says
# why, and the setup fails.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config g++ g++-multilib gcc-multilib
  clang libclang-rt-14-dev lld clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libpcap-dev qemu-user iproute2 util-linux
  qt6-base-dev qt6-base-dev-tools libzstd-dev zstd fonts-dejavu-core xvfb xdotool x11-apps stress-ng rt-tests
  imagemagick openssl python3
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64
)
if [[ ${1:-} == --wine32 ]]; then
  if ! why=$(bash "$(dirname "$0")/x86-native.sh"); then
    echo "setup: $why; 32-bit Wine is not installed, nothing was installed" >&2
    exit 1
  fi
  PACKAGES+=(wine32:i386)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture (kept) for wine32"
    $([[ $(id -u) -ne 0 ]] && echo sudo) dpkg --add-architecture i386
  fi
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO bash "$(dirname "$0")/apt-update.sh" -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
# The 32-bit build's packet library, unpacked beside the build (not installed).
bash "$(dirname "$0")/setup-x86-pcap.sh"
