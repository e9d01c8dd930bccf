#!/usr/bin/env bash
# The setup's own checks, as root, in a private mount namespace over copies of
# dpkg's and apt's state, so the machine's own state stays as it is whatever
# the setups under test do:
# 1. two setups at once from two fresh clones, on dpkg state without the i386
#    architecture: both succeed, each with the 32-bit packet library unpacked
#    in its clone, and dpkg's foreign architectures, its status, the package
#    lists and the package cache are as before;
# 2. a setup without a network fails showing apt-get update's warnings (the
#    cause), not only the package it then could not download;
# 3. `setup.sh --wine32` where the machine cannot run 32-bit x86 programs: one
#    line says so, it fails and installs nothing (on a machine that runs them
#    this case is skipped: there it would install 32-bit Wine); and the probe
#    that decides: it is a sound 32-bit program (it runs under qemu-i386 when
#    that is there), a program that an interpreter runs (as a binfmt_misc
#    emulator would run it) is not taken for a native one, and one the kernel
#    runs itself is; with the temporary folder on a noexec mount the probe
#    says that (not that the kernel refused) and --wine32 refuses with it.
# The machine is set up first (scripts/setup.sh, as CI's first stage did), so
# the setups under test have nothing to install.
#   scripts/setup-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "setup-test: needs root (a mount namespace)" >&2; exit 1; }
if [[ ${1:-} != --inner ]]; then
  bash scripts/setup.sh >/dev/null
  exec unshare --mount --propagation private bash "$0" --inner
fi
ROOT=$PWD
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-setup-test.XXXXXX")
cleanup() {
  umount "$work/noexec" /var/cache/apt /var/lib/apt /var/lib/dpkg 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "setup-test: FAIL: $*"; exit 1; }

cp -a /var/lib/dpkg "$work/dpkg"
cp -a /var/lib/apt "$work/apt"
mkdir "$work/cache"
# dpkg's state without i386, unless a 32-bit package is installed (dpkg keeps
# the architecture of an installed package).
if dpkg-query -W -f='${Architecture}\n' | grep -qx i386; then
  echo "setup-test: a 32-bit package is installed here: the copy keeps the i386 architecture"
else
  [[ -f $work/dpkg/arch ]] && sed -i '/^i386$/d' "$work/dpkg/arch"
fi
mount --bind "$work/dpkg" /var/lib/dpkg
mount --bind "$work/apt" /var/lib/apt
mount --bind "$work/cache" /var/cache/apt
state() {
  echo "foreign architectures: [$(dpkg --print-foreign-architectures | tr '\n' ' ')]"
  echo "dpkg status: $(md5sum </var/lib/dpkg/status | cut -d' ' -f1)"
  echo "apt state and package lists: $(cd /var/lib/apt && find . -printf '%p %s %T@\n' | sort | md5sum | cut -d' ' -f1)"
  echo "package cache: $(find /var/cache/apt -mindepth 1 | wc -l) entries"
}
before=$(state)
echo "setup-test: before: $(tr '\n' ';' <<<"$before")"

echo "--- setup-test: two setups at once from two fresh clones"
for c in a b; do
  # A clone of this checkout where it is one, with this tree's scripts (they
  # may not be committed yet); the setup reads nothing else of it.
  if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
    git clone -q --shared "$ROOT" "$work/$c"
  else
    mkdir "$work/$c"
  fi
  rm -rf "$work/$c/scripts"
  cp -a "$ROOT/scripts" "$work/$c/"
done
start=$SECONDS
bash "$work/a/scripts/setup.sh" >"$work/a.log" 2>&1 &
pa=$!
bash "$work/b/scripts/setup.sh" >"$work/b.log" 2>&1 &
pb=$!
sa=0 sb=0
wait $pa || sa=$?
wait $pb || sb=$?
for c in a b; do sed "s/^/  $c: /" "$work/$c.log"; done
((sa == 0 && sb == 0)) || fail "a setup failed (exit $sa and $sb)"
for c in a b; do
  pcap=$work/$c/.cache/x86-pcap
  [[ -e $pcap/usr/lib/i386-linux-gnu/libpcap.so && -e $pcap/usr/include/pcap/pcap.h ]] ||
    fail "clone $c has no 32-bit packet library"
done
cmp -s "$work/a/.cache/x86-pcap/packages.txt" "$work/b/.cache/x86-pcap/packages.txt" ||
  fail "the two clones unpacked different packages"
after=$(state)
echo "setup-test: after:  $(tr '\n' ';' <<<"$after")"
[[ $after == "$before" ]] || fail "the machine's dpkg or apt state changed"
echo "setup-test: both setups passed in $((SECONDS - start)) s ($(wc -l <"$work/a/.cache/x86-pcap/packages.txt") packages each); dpkg and apt state as before"

echo "--- setup-test: a setup without a network says why"
# A clone of its own with no package lists yet, in a network namespace with
# no route out: apt-get update fetches nothing (and exits 0); the setup shows
# its warnings as the cause.
mkdir "$work/offline"
cp -a "$ROOT/scripts" "$work/offline/"
st=0
out=$(unshare --net bash "$work/offline/scripts/setup-x86-pcap.sh" 2>&1) || st=$?
echo "$out" | sed 's/^/  offline: /'
((st == 1)) || fail "the setup without a network ended with $st"
[[ $out == *"package lists could not be fetched"* && $out == *"W: "* ]] ||
  fail "the setup without a network did not show apt-get update's warnings"
echo "setup-test: the setup without a network failed with apt-get update's warnings"

echo "--- setup-test: 32-bit Wine only where 32-bit programs run"
"$ROOT/scripts/x86-native.sh" --probe "$work/probe32"
if command -v qemu-i386 >/dev/null; then
  st=0
  qemu-i386 "$work/probe32" </dev/null || st=$?
  ((st == 42)) || fail "the probe is no sound 32-bit program (exit $st under qemu-i386)"
  echo "setup-test: the probe runs under qemu-i386 (exit 42)"
fi
printf '#!/bin/sh\nread line\nexit 42\n' >"$work/interpreted"
chmod 755 "$work/interpreted"
if out=$(bash "$ROOT/scripts/x86-native.sh" "$work/interpreted"); then
  fail "a program run through an interpreter was taken for a native one"
fi
echo "setup-test: through an interpreter: $out"
printf '#include <unistd.h>\nint main(void) { char c; return read(0, &c, 1) >= 0 ? 42 : 1; }\n' |
  gcc -x c - -o "$work/native"
bash "$ROOT/scripts/x86-native.sh" "$work/native" || fail "a program the kernel runs itself was refused"
echo "setup-test: a program the kernel runs itself is taken"
# A temporary folder mounted noexec runs no probe at all: said as such, not
# blamed on the kernel, and --wine32 refuses with that reason.
mkdir "$work/noexec"
mount -t tmpfs -o noexec,size=1m tmpfs "$work/noexec"
st=0
out=$(TMPDIR=$work/noexec bash "$ROOT/scripts/x86-native.sh") || st=$?
echo "setup-test: with TMPDIR on a noexec mount: $out"
((st == 1)) || fail "the probe in a noexec folder ended with $st"
[[ $out == *"mounted noexec"* && $out != *"the kernel does not execute"* ]] ||
  fail "the probe in a noexec folder did not say so"
st=0
out=$(TMPDIR=$work/noexec bash "$ROOT/scripts/setup.sh" --wine32 2>&1) || st=$?
((st != 0)) && [[ $(wc -l <<<"$out") == 1 && $out == *"mounted noexec"* ]] ||
  fail "setup.sh --wine32 with a noexec temporary folder did not refuse with that reason in one line: $out"
[[ $(state) == "$before" ]] || fail "setup.sh --wine32 with a noexec temporary folder changed dpkg or apt state"
umount "$work/noexec"
echo "setup-test: setup.sh --wine32 with a noexec temporary folder refused and said why"
if why=$(bash "$ROOT/scripts/x86-native.sh"); then
  echo "setup-test: skipped the refusal: this machine runs 32-bit x86 programs"
else
  st=0
  out=$(bash "$ROOT/scripts/setup.sh" --wine32 2>&1) || st=$?
  echo "$out" | sed 's/^/  setup --wine32: /'
  ((st != 0)) || fail "setup.sh --wine32 succeeded where 32-bit programs do not run"
  [[ $(wc -l <<<"$out") == 1 && $out == "setup: $why;"* ]] || fail "setup.sh --wine32 did not say why in one line"
  [[ $(state) == "$before" ]] || fail "setup.sh --wine32 changed dpkg or apt state"
  echo "setup-test: setup.sh --wine32 refused (exit $st) and installed nothing"
fi
echo "setup-test: PASS"
