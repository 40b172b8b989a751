#!/usr/bin/env bash
# The Windows build and its tests under Wine, from a clean clone:
#   wine/run.sh
# installs what it needs when missing (Debian), cross-builds build/win32 (rkcom.dll,
# RKUIEXT.dll, rkfunc.dll and the host test programs), checks rkcom.dll's export table, makes
# a fresh Wine prefix under build/win32/wine-run with COM1 on a pseudo-terminal, and runs the
# host programs there. Every wait is bounded; the Wine server is stopped at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RKCOM_WIN_BUILD:-$top/build/win32}
export WINE_DIR=$build/wine-run
jobs=${RK_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The native simulator build needs the POSIX build's own libraries as well (libcurl, libusb).
need_pkgs=(wine wine32:i386 g++-mingw-w64-i686 gcc-multilib socat cmake make g++
           pkg-config libcurl4-openssl-dev libusb-1.0-0-dev)
deps() {
  local missing=()
  for p in "${need_pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "wine/run.sh: installing ${missing[*]}" >&2
  local sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  timeout 600 $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive timeout 1200 $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}
deps

# shellcheck source=wine/env.sh
source "$top/wine/env.sh"
trap 'wine_server_stop' EXIT

echo "== cross-build ($build)"
timeout 900 cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
timeout 1800 cmake --build "$build" -j "$jobs" >/dev/null

echo "== export table"
"$top/wine/check-exports.sh" "$build"

echo "== instrument simulator (native build)"
sim_build=$build/native-sim
timeout 900 cmake -S "$top" -B "$sim_build" -DRKCOM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
timeout 900 cmake --build "$sim_build" -j "$jobs" --target rksim_program rksim_can >/dev/null

echo "== Wine prefix"
wine_build_helpers
mkdir -p "$WINE_DIR"
"$top/wine/setup.sh" "COM1=$WINE_DIR/com1" "COM2=$WINE_DIR/com2" "COM3=$WINE_DIR/com3" "COM4=$WINE_DIR/com4" \
  "COM5=$WINE_DIR/com5" "COM6=$WINE_DIR/com6" "COM7=$WINE_DIR/com7" \
  "$top/wine/rkcom-test.reg"

# COM3 to COM6: the simulator, framed (echo), text, XMODEM and framed in checksum mode, for
# the whole run.
sims=()
stop_sims() {
  local p
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${sims[@]}"; do timeout 10 tail --pid="$p" -f /dev/null 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
}
trap 'stop_sims; wine_server_stop' EXIT
start_sim() {
  local link=$1; shift
  rm -f "$link"
  "$sim_build/bin/rksim" --link "$link" "$@" >"$link.sim.log" 2>&1 &
  sims+=($!)
  local i
  for i in $(seq 100); do [ -L "$link" ] && return 0; sleep 0.1; done
  echo "wine/run.sh: the simulator for $link did not start" >&2
  return 1
}
start_sim "$WINE_DIR/com3" --personality framed --reply echo --only-address
start_sim "$WINE_DIR/com4" --personality text --answer 'ID?=RK-SIM' --silent NOP
start_sim "$WINE_DIR/com5" --personality xmodem --xm-out "$WINE_DIR/xm.out" --xm-c-interval 200
start_sim "$WINE_DIR/com6" --personality framed --reply echo --checksum
# CAN clients 5 and 6 on a virtual bus of this run's own (runs side by side on one machine
# must not share one), named in the prefix's registry.
"$sim_build/bin/rksim-can" --bus 19000 --find-free-bus --id 5 --id 6 >"$WINE_DIR/can.sim.log" 2>&1 &
sims+=($!)
for i in $(seq 100); do grep -q ready "$WINE_DIR/can.sim.log" 2>/dev/null && break; sleep 0.1; done
can_bus=$(awk '$1 == "ready" { print $2 }' "$WINE_DIR/can.sim.log")
[ -n "$can_bus" ] || { echo "wine/run.sh: the CAN simulator did not start" >&2; exit 1; }
wine_server_start
wine_run reg add 'HKLM\Software\Quendal\pelmira\rkcom' /v CanBus /d "virtual:$can_bus" /f >/dev/null
wine_server_stop
# COM7: an AT modem in front of the framed protocol (the modem library's line).
start_sim "$WINE_DIR/com7" --modem --guard 200 --number 666=busy --number 999=silent \
  --personality framed --reply echo
export RK_XM_OUT="Z:${WINE_DIR//\//\\}\\xm.out"

# The HTTP instrument on port 80 of a loopback address of its own (binding port 80 needs
# root); RK_HTTP_SIM names it for host_inet.exe.
start_http_sim() {
  local var=$1 i addr out pid; shift
  for i in $(seq 5 60); do
    addr=127.13.2.$i out=$WINE_DIR/http-$var.log
    "$sim_build/bin/rksim" --http "$addr" "$@" >"$out" 2>&1 &
    pid=$!
    for _ in $(seq 50); do grep -q '^listening' "$out" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if grep -q '^listening' "$out"; then sims+=("$pid"); export "$var=$addr"; return 0; fi
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    grep -q 'needs root' "$out" && break
  done
  echo "wine/run.sh: no HTTP instrument: $(cat "$out")" >&2
}
start_http_sim RK_HTTP_SIM

# USB instruments: the simulated bus that our WDAPI1020.dll reaches (4711 chunk 64, 4712 chunk 16).
"$sim_build/bin/rksim" usb --instrument 4711 --instrument 4712:16 --answer 'ID?=RK-USB' --answer 'PUT=' \
  </dev/null >"$WINE_DIR/usb.addr" 2>"$WINE_DIR/usb.sim.log" &
sims+=($!)
for i in $(seq 100); do [ -s "$WINE_DIR/usb.addr" ] && break; sleep 0.1; done
RKCOM_USBSIM=$(head -1 "$WINE_DIR/usb.addr")
export RKCOM_USBSIM

# One program under the pty peer: COM1 its data line, COM2 the control line.
failed=0
run_one() {
  local exe=$1 name log rc=0
  name=$(basename "$exe" .exe)
  log=$WINE_DIR/$name.log
  rm -f "$log"
  echo "== $name"
  wine_server_start
  RKCOM_LOG="Z:${log//\//\\}" LD_PRELOAD="$WINE_SHIM" \
    "$WINE_DIR/bin/ptypeer" -t "$WINE_TIMEOUT" "$WINE_DIR/com1" "$WINE_DIR/com2" -- wine "$exe" || rc=$?
  wine_server_stop
  if [ $rc -ne 0 ]; then
    echo "wine/run.sh: $name failed (exit $rc); library log: $log" >&2
    failed=1
  fi
}

run_one "$build/bin/commwait.exe"
for exe in "$build"/bin/host_*.exe; do
  [ -f "$exe" ] && run_one "$exe"
done
exit $failed
