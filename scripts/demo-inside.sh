#!/usr/bin/env bash
# The demo's inside: what runs in each network namespace that scripts/demo.sh
# made (the target, the host, or both on loopback). Only scripts/demo.sh starts
# it, with the role and the environment file of its run, after every option
# was checked there; it is not a command of its own.
#
#   scripts/demo-inside.sh target|host|loopback ENV_FILE
set -euo pipefail
if (($# != 2)) || [[ $1 != target && $1 != host && $1 != loopback ]] || [[ ! -f $2 ]]; then
  echo "demo-inside.sh: started by scripts/demo.sh only (bash scripts/demo.sh --help)" >&2
  exit 2
fi
role=$1
# shellcheck disable=SC1090
source "$2"
# The target answers discovery once it wrote its ready file (a loaded
# machine may take seconds to get there).
wait_ready() {
  for _ in $(seq 400); do [[ -e $WORK/target.ready ]] && return 0; sleep 0.05; done
  echo "demo: the target did not start"; exit 1
}
# The Windows host: a Wine prefix of this namespace (its server makes the
# sockets here), the settings file in its application-data folder, the
# driver registered by regsvr32. Before the link to the target is up,
# test_host.exe finds the driver in the registry and creates it (its init
# then finds no target: exit 3); demo_host.exe plays once the target is ready.
WRUN=("$ROOT/scripts/wine-run.sh" "$WIN_BUILD/wine")
# The registry view of the build's bitness; the driver's class id.
REGVIEW=/reg:64
[[ $WINDOWS == win32 ]] && REGVIEW=/reg:32
CLASS_ID='{7C41E2B0-5D93-4A6F-B8E1-0F2C9A6D3B57}'
windows_register() {
  local prefix appdata dll=asio_plavenor_x64.dll
  [[ $WINDOWS == win32 ]] && dll=asio_plavenor_w32.dll
  prefix=$("${WRUN[@]}" --prefix)
  appdata=$(ls -d "$prefix"/drive_c/users/*/AppData/Roaming | grep -v /Public/ | head -1)
  mkdir -p "$appdata/PLAVENOR Quorvel"
  cp "$WORK/config/PLAVENOR Quorvel/setting.inf" "$appdata/PLAVENOR Quorvel/setting.inf"
  (cd "$WIN_BUILD/bin" && "${WRUN[@]}" regsvr32 /s "$dll") || { echo "demo: regsvr32 failed"; return 1; }
  echo "demo: the registry after regsvr32 ($REGVIEW):"
  "${WRUN[@]}" reg query 'HKLM\SOFTWARE\ASIO' /s "$REGVIEW" | tr -d '\r' | grep -v '^$' | sed 's/^/  /'
  "${WRUN[@]}" reg query "HKCR\\CLSID\\$CLASS_ID" /s "$REGVIEW" | tr -d '\r' | grep -v '^$' | sed 's/^/  /'
  local st=0
  echo "demo: test_host.exe before the link to the target is up: it finds and creates the registered" \
    "driver, whose init then finds no target (expected: \"init failed\", exit 3)"
  (cd "$WIN_BUILD/bin" && "${WRUN[@]}" test_host.exe --seconds 1) >"$WORK/test_host.log" 2>&1 || st=$?
  tr -d '\r' <"$WORK/test_host.log" | sed 's/^/  test_host (expected to fail at init): /'
  if [[ $st != 3 ]] || ! grep -q '^create PLAVENOR Quorvel: 0x00000000' "$WORK/test_host.log"; then
    echo "demo: test_host.exe did not create the registered driver (exit $st)"
    return 1
  fi
  echo "demo: as expected: test_host.exe created the driver through the registry and its init found no" \
    "target (exit 3); the stream follows from demo_host.exe"
}
windows_play() {
  local st=0 dll=asio_plavenor_x64.dll
  [[ $WINDOWS == win32 ]] && dll=asio_plavenor_w32.dll
  (cd "$WIN_BUILD/bin" && "${WRUN[@]}" demo_host.exe play --format "$HOST_FORMAT" --rate "$RATE" \
    --channels "$CHANNELS" --buffer "$BUFFER" --seconds "$SECONDS_PLAY" ${HOST_ARGS//--host-out /--host-out Z:}) |
    tr -d '\r' || st=$?
  # Unregistration takes both entries away again.
  (cd "$WIN_BUILD/bin" && "${WRUN[@]}" regsvr32 /s /u "$dll") || { echo "demo: regsvr32 /u failed"; st=1; }
  if "${WRUN[@]}" reg query 'HKLM\SOFTWARE\ASIO\PLAVENOR Quorvel' "$REGVIEW" >/dev/null 2>&1 ||
    "${WRUN[@]}" reg query "HKCR\\CLSID\\$CLASS_ID" "$REGVIEW" >/dev/null 2>&1; then
    echo "demo: an entry is left after regsvr32 /u"; st=1
  else
    echo "demo: regsvr32 /u removed the driver and class entries"
  fi
  return $st
}
windows_drop() {
  local prefix
  prefix=$("${WRUN[@]}" --prefix)
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
  rm -rf "$prefix"
}
case "$role" in
target)
  # Wait for the veth end to arrive in this namespace (the Windows host
  # registers and tries its driver first).
  for _ in $(seq "${LINK_WAIT:-200}"); do ip link show qvt0 >/dev/null 2>&1 && break; sleep 0.05; done
  ip link set lo up
  [[ -n $RAW_MAC ]] && ip link set qvt0 address "$RAW_MAC"
  ip link set qvt0 up
  ip -6 addr add fe80::2/64 dev qvt0 nodad
  idx=$(ip -o link show qvt0 | cut -d: -f1)
  raw_args=()
  [[ -n $RAW_MAC ]] && raw_args=(--raw-device qvt0 --raw-mac "$RAW_MAC")
  exec "$BIN/demo_target" --pcm-mask "$PCM_MASK" --dsd-mask "$DSD_MASK" --interface "$idx" \
    --seconds "$TARGET_SECONDS" ${TARGET_STOP_AFTER:+--stop-after "$TARGET_STOP_AFTER"} $TARGET_ARGS "${raw_args[@]}" \
    --ready "$WORK/target.ready"
  ;;
host)
  ip link set lo up
  if [[ -n $WINDOWS ]]; then windows_register || { windows_drop; exit 1; }; fi
  ip link add qvh0 type veth peer name qvt0
  # The target's process makes its namespace itself, after it started: until
  # then it is still in this one, and the link moved to it would stay here,
  # out of the target's reach. The link moves once the two differ.
  own=$(readlink "/proc/$$/ns/net")
  for _ in $(seq 1200); do
    [[ $(readlink "/proc/$TARGET_PID/ns/net" 2>/dev/null) != "$own" ]] && break
    sleep 0.05
  done
  ip link set qvt0 netns "$TARGET_PID"
  ip link set qvh0 up
  ip -6 addr add fe80::1/64 dev qvh0 nodad
  wait_ready
  ;;
loopback)
  ip link set lo up
  "$BIN/demo_target" --pcm-mask "$PCM_MASK" --dsd-mask "$DSD_MASK" --loopback \
    --seconds "$TARGET_SECONDS" ${TARGET_STOP_AFTER:+--stop-after "$TARGET_STOP_AFTER"} $TARGET_ARGS \
    --ready "$WORK/target.ready" >"$WORK/target.log" 2>&1 &
  TARGET_PID=$!
  wait_ready
  ;;
esac
status=0
if [[ -n $WINDOWS ]]; then
  windows_play || status=$?
  windows_drop
  exit $status
fi
QV_REGISTRY_FILE="$WORK/registry" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
  "$BIN/demo_host" play --register "$BIN/asio_plavenor_x64.so" --format "$HOST_FORMAT" --rate "$RATE" \
  --channels "$CHANNELS" --buffer "$BUFFER" --seconds "$SECONDS_PLAY" $HOST_ARGS || status=$?
if [[ "$role" == loopback ]]; then
  # A stream that did not run leaves the target nothing to wait for.
  ((status == 0)) || kill -TERM "$TARGET_PID" 2>/dev/null || true
  wait "$TARGET_PID" || status=1
  cat "$WORK/target.log"
fi
exit $status
