# The option checks shared by scripts/demo.sh, scripts/win-tests.sh and
# bench/soak.sh, sourced from the repository's root after setting OPTIONS_NAME
# (the name in messages).
# The usage is the comment block from the line "#   <folder>/<script> ..." down to
# "# --help"; the whole help is the comment block at the top of the script.

usage_text() { sed -n "\\|^#   [^ ]*/$(basename "$0") |,/^# --help/p" "$0" | sed 's/^# \{0,1\}//'; }
help_text() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }
# A refused option: the reason, the usage, exit code 2.
bad() {
  echo "$OPTIONS_NAME: $1" >&2
  usage_text >&2
  exit 2
}
is_uint() { [[ $1 =~ ^[0-9]+$ ]] && ((${#1} <= 9)); }
# A PCM rate the driver streams and the demo's target takes: 44100 or 48000
# times 1, 2, 4 ... 32. Above 1,536,000 Hz the driver streams DSD only (44100
# x 64 and up are the DSD formats' rates).
PCM_MULTIPLES="1 2 4 8 16 32"
rate_ok() {
  local base m
  is_uint "$1" || return 1
  for base in 44100 48000; do
    for m in $PCM_MULTIPLES; do ((10#$1 == base * m)) && return 0; done
  done
  return 1
}
# A buffer size: a power of two from 1 to 16384 frames.
buffer_ok() { is_uint "$1" && ((10#$1 >= 1 && 10#$1 <= 16384 && (10#$1 & (10#$1 - 1)) == 0)); }
