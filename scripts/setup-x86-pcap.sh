#!/usr/bin/env bash
# The 32-bit packet library for the 32-bit build: Debian's libpcap0.8:i386 and
# libpcap0.8-dev:i386 with the 32-bit libraries it needs to load, unpacked into
# .cache/x86-pcap (the x86 preset's QV_X86_PCAP_ROOT) and never installed, so
# none of the machine's packages changes. The C library itself comes from the
# multilib packages the setup installs (libc6-i386 in /lib32).
#
# The packages are found and downloaded with an apt state of this clone's own
# in .cache/x86-apt: its own package lists (of the i386 architecture only,
# named for these apt runs alone), its own package cache (kept: the closure
# below asks apt-cache a dozen times, and each would otherwise read all the
# lists again; a machine's apt may be told to keep none) and an empty status
# file of its own, from the machine's sources. dpkg's architectures, the
# machine's package lists and its package cache are never touched, no root
# rights are needed, and setups in other clones run beside this one; a second
# setup in the same clone waits for the first.
#   scripts/setup-x86-pcap.sh [--force]   (--force unpacks again)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/.cache/x86-pcap
libdir=$root/usr/lib/i386-linux-gnu
# Some of the libraries it needs ship in /lib.
libpath=$root/lib/i386-linux-gnu:$libdir
stamp=$root/packages.txt
unpacked() { [[ -s $stamp && -e $libdir/libpcap.so && -e $root/usr/include/pcap/pcap.h ]]; }
[[ ${1:-} != --force ]] && unpacked && exit 0

state=$PWD/.cache/x86-apt
mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
exec 8>"$state/lock"
flock 8
# Another setup of this clone may have unpacked it meanwhile.
[[ ${1:-} != --force ]] && unpacked && exit 0
: >"$state/status"
APT_OPTIONS=(
  -o "APT::Architecture=i386" -o "APT::Architectures=i386"
  -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists"
  -o "Dir::State::status=$state/status"
  -o "Dir::State::extended_states=$state/extended_states"
  -o "Dir::Cache=$state/cache"
  -o "Dir::Cache::archives=$state/cache/archives"
  -o "Dir::Cache::pkgcache=pkgcache.bin" -o "Dir::Cache::srcpkgcache="
  -o "Acquire::Languages=none"
)
# apt-get update exits 0 when a source cannot be reached (without a network,
# say), with a warning per source: with no list fetched, those warnings are
# the cause, shown here rather than left in the log.
update_status=0
apt-get "${APT_OPTIONS[@]}" -qq update >"$state/update.log" 2>&1 || update_status=$?
if ((update_status != 0)) || ! compgen -G "$state/lists/*_Packages*" >/dev/null; then
  echo "setup: the i386 package lists could not be fetched (apt-get update, exit $update_status):" >&2
  sed 's/^/  /' "$state/update.log" >&2
  exit 1
fi

# The run-time closure of the library: each Depends (its first alternative),
# without the C library's own packages, which /lib32 supplies.
base='^(libc6|libgcc-s1|gcc-[0-9]+-base)$'
depends() {
  apt-cache "${APT_OPTIONS[@]}" show --no-all-versions "$1:i386" |
    sed -n 's/^\(Pre-\)\{0,1\}Depends: //p' | tr ',' '\n' |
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
trap 'rm -rf "$work"' EXIT
# Without root the downloads are this user's; as root apt hands them to its
# download user, who must be able to write the folder.
chmod 755 "$work"
[[ $(id -u) -eq 0 ]] && getent passwd _apt >/dev/null && chown _apt "$work" 2>/dev/null || true
(cd "$work" && apt-get "${APT_OPTIONS[@]}" -qq download "${packages[@]/%/:i386}" 2>&1 |
  grep -v '^N: Download is performed unsandboxed' >&2 || true)
for p in "${packages[@]}"; do
  if ! compgen -G "$work/${p}_*_i386.deb" >/dev/null; then
    echo "setup: $p:i386 was not downloaded" >&2
    # A source that failed in the update may be the one that holds it.
    if grep -q '^[WE]:' "$state/update.log"; then
      echo "setup: apt-get update said:" >&2
      grep '^[WE]:' "$state/update.log" | sed 's/^/  /' >&2
    fi
    exit 1
  fi
done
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
