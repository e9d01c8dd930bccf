#!/usr/bin/env bash
# Whether this machine runs 32-bit x86 programs itself, as 32-bit Wine needs:
# the kernel must execute a 32-bit program natively. Exit 0 when it does;
# else one line saying why, exit 1.
#   scripts/x86-native.sh [PROGRAM]
#   scripts/x86-native.sh --probe FILE   (writes the probe to FILE, for the tests)
#
# The probe is a static 32-bit program of 112 bytes, written here; it reads
# one byte from its standard input, then exits with 42:
#     mov $3,%eax; xor %ebx,%ebx; mov %esp,%ecx; mov $1,%edx; int $0x80   (read)
#     mov $1,%eax; mov $42,%ebx; int $0x80                                 (exit 42)
# An exec that succeeds is not enough: a binfmt_misc entry (qemu-user-binfmt)
# hands such a program to an emulator, which runs it too, while Wine's 32-bit
# loader needs the kernel's own 32-bit support. So while the probe waits for
# its byte, the kernel's record of what the process executes
# (/proc/PID/exe) must be the probe itself, not an interpreter.
# PROGRAM (for the tests): another program to try in the probe's place.
# A probe that may not run at all (its folder mounted noexec, as a temporary
# folder may be) is said to be so: that is no answer about the kernel.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
probe=${1:-$work/probe32}
[[ ${1:-} == --probe ]] && probe=${2:?--probe needs a file name}
if [[ -z ${1:-} || $1 == --probe ]]; then
  printf '\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00'`
        `'\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x28\x00'`
        `'\x00\x00\x00\x00\x01\x00\x00\x00\x54\x00\x00\x00\x54\x80\x04\x08\x54\x80\x04\x08\x1c\x00\x00\x00'`
        `'\x1c\x00\x00\x00\x05\x00\x00\x00\x01\x00\x00\x00\xb8\x03\x00\x00\x00\x31\xdb\x89\xe1\xba\x01\x00'`
        `'\x00\x00\xcd\x80\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
  chmod 755 "$probe"
  [[ ${1:-} == --probe ]] && exit 0
fi
probe=$(realpath "$probe")
shell=$(readlink /proc/$$/exe)

# The probe holds until a byte comes down the pipe.
mkfifo "$work/hold"
exec 7<>"$work/hold"
"$probe" <&7 2>"$work/exec.err" &
pid=$!
exe=""
for _ in $(seq 600); do
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || { exe=""; break; }
  # Still the shell's own child before the exec.
  [[ $exe == "$shell" ]] || break
  sleep 0.05
done
echo >&7
status=0
wait "$pid" || status=$?
exec 7>&-

if [[ -z $exe || $exe == "$shell" ]]; then
  why=$(head -1 "$work/exec.err" | sed 's/.*: //')
  # A folder mounted noexec refuses every program (Permission denied, where
  # a kernel without 32-bit support says "Exec format error"): that tells
  # nothing about the kernel.
  folder=$(dirname "$probe")
  if findmnt -n -o OPTIONS -T "$folder" 2>/dev/null | tr ',' '\n' | grep -qx noexec; then
    echo "cannot tell whether this machine runs 32-bit x86 programs: the probe's folder $folder is on a" \
      "file system mounted noexec, where no program runs (${why:-exit $status}); set TMPDIR to a folder" \
      "that allows programs"
  elif [[ $why == "Permission denied" ]]; then
    echo "cannot tell whether this machine runs 32-bit x86 programs: the probe $probe may not be" \
      "executed (Permission denied)"
  else
    echo "this machine cannot run 32-bit x86 programs: the kernel does not execute them (${why:-exit $status})"
  fi
  exit 1
fi
if [[ $exe != "$probe" ]]; then
  echo "this machine cannot run 32-bit x86 programs itself: a 32-bit program runs only through $exe"
  exit 1
fi
if ((status != 42)); then
  echo "this machine cannot run 32-bit x86 programs: the probe ended with $status instead of 42"
  exit 1
fi
exit 0
