#!/usr/bin/env bash
# The 32-bit packet library for the 32-bit build: Debian's libpcap0.8:i386 and
# libpcap0.8-dev:i386 with the 32-bit libraries it needs to load, unpacked into
# .cache/x86-pcap (the x86 preset's QV_X86_PCAP_ROOT) and never installed, so
# none of the machine's packages changes. The C library itself comes from the
# multilib packages the setup installs (libc6-i386 in /lib32).
#
# Downloading needs the i386 package lists: the architecture is added for the
# download, and removed again afterwards when this script added it and no
# 32-bit package got installed meanwhile (another setup may have put one
# there); the lists are then fetched again, so they are as before.
#   scripts/setup-x86-pcap.sh [--force]   (--force unpacks again)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/.cache/x86-pcap
libdir=$root/usr/lib/i386-linux-gnu
# Some of the libraries it needs ship in /lib.
libpath=$root/lib/i386-linux-gnu:$libdir
stamp=$root/packages.txt
if [[ ${1:-} != --force && -s $stamp && -e $libdir/libpcap.so && -e $root/usr/include/pcap/pcap.h ]]; then
  exit 0
fi

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
APT=(apt-get -o DPkg::Lock::Timeout=900 -qq)

i386_installed() { dpkg-query -W -f='${Architecture}\n' 2>/dev/null | grep -qx i386; }

added=0
restore() {
  if ((added)) && dpkg --print-foreign-architectures | grep -qx i386; then
    if i386_installed; then
      echo "setup: a 32-bit package is installed now, so the i386 architecture stays"
    else
      echo "setup: the i386 architecture is removed again"
      $SUDO dpkg --remove-architecture i386
      $SUDO bash scripts/apt-update.sh -qq
    fi
  fi
}
trap restore EXIT

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  added=1
fi
$SUDO bash scripts/apt-update.sh -qq

# The run-time closure of the library: each Depends (its first alternative),
# without the C library's own packages, which /lib32 supplies.
base='^(libc6|libgcc-s1|gcc-[0-9]+-base)$'
depends() {
  apt-cache show --no-all-versions "$1:i386" | sed -n 's/^\(Pre-\)\{0,1\}Depends: //p' | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' || true
}
declare -A seen=()
queue=(libpcap0.8)
while ((${#queue[@]})); do
  p=${queue[0]}
  queue=("${queue[@]:1}")
  [[ -n ${seen[$p]:-} || $p =~ $base ]] && continue
  seen[$p]=1
  for d in $(depends "$p"); do queue+=("$d"); done
done
packages=(libpcap0.8-dev "${!seen[@]}")

work=$(mktemp -d)
trap 'rm -rf "$work"; restore' EXIT
# apt's download user must be able to write the folder.
chmod 755 "$work"
getent passwd _apt >/dev/null && chown _apt "$work" 2>/dev/null || true
(cd "$work" && "${APT[@]}" download "${packages[@]/%/:i386}")
rm -rf "$root"
mkdir -p "$root"
for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -W --showformat='${Package} ${Version}\n' "$deb" >>"$stamp.new"
done

# Every library of the closure must resolve inside the folder (or /lib32).
if command -v qemu-i386 >/dev/null; then
  if ! list=$(qemu-i386 -L / -E LD_LIBRARY_PATH="$libpath" /lib/ld-linux.so.2 --list "$libdir/libpcap.so.0.8" 2>&1) ||
    grep -q 'not found' <<<"$list"; then
    echo "setup: the 32-bit packet library does not load:" >&2
    echo "$list" >&2
    exit 1
  fi
fi
sort "$stamp.new" >"$stamp"
rm -f "$stamp.new"
echo "setup: 32-bit packet library in $root ($(wc -l <"$stamp") packages)"
