#!/usr/bin/env bash
# Throughput of sending a 1 MiB file to lrzsz's rx over a pseudo-terminal with rkcom's file
# sender (rkcom send-file), next to lrzsz's own sx -k sending the same file to rx the same way.
#   bench/file_send.sh PATH/TO/rkcom [SIZE_BYTES]
# Needs socat and lrzsz (rx, sx). rx runs behind socat (a socket pair, not the terminal
# itself), so that its last ACK is not flushed away; --delay-startup lets the sender open the
# line before the first C.
set -euo pipefail
rkcom=${1:?usage: file_send.sh PATH/TO/rkcom [SIZE_BYTES]}
size=${2:-1048576}
for t in socat rx sx; do
  command -v "$t" >/dev/null || { echo "file_send: $t not found (Debian packages socat, lrzsz)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
head -c "$size" /dev/urandom >"$work/file.bin"

now() { date +%s.%N; }

# Starts rx behind socat in $1 and waits for the link; sets rx_pid.
rx_pid=
start_rx() {
  local dir=$1
  mkdir -p "$dir"
  (cd "$dir" && exec socat PTY,link="$dir/link",raw,echo=0 EXEC:'rx -c -b --delay-startup 1 out.bin' \
     </dev/null >/dev/null 2>"$dir/rx.log") &
  rx_pid=$!
  pids+=("$rx_pid")
  for _ in $(seq 200); do [ -e "$dir/link" ] && return 0; sleep 0.01; done
  echo "file_send: socat made no link" >&2
  exit 1
}

# Waits (at most 30 s) for rx to finish writing and exit.
wait_rx() {
  for _ in $(seq 3000); do kill -0 "$rx_pid" 2>/dev/null || return 0; sleep 0.01; done
  echo "file_send: rx did not end" >&2
  exit 1
}

# Checks that rx got the file (followed by the 0x1A fill of its last block).
check() {
  local out=$1/out.bin
  [ -f "$out" ] || { echo "file_send: $2: rx wrote no file" >&2; exit 1; }
  cmp -s -n "$size" "$work/file.bin" "$out" || { echo "file_send: $2: received bytes differ" >&2; exit 1; }
}

# One run: $1 name, then the sender's command with LINK standing for the line. Sets secs.
secs=
run() {
  local name=$1; shift
  local dir=$work/$name t0 t1
  t0=$(now)
  start_rx "$dir"
  local cmd=("${@//LINK/$dir/link}")
  if [ "$name" = sx ]; then
    "${cmd[@]}" <"$dir/link" >"$dir/link" 2>"$dir/send.log" || { echo "file_send: sx failed:" >&2; cat "$dir/send.log" >&2; exit 1; }
  else
    "${cmd[@]}" >"$dir/send.log" 2>&1 || { echo "file_send: rkcom send-file failed:" >&2; cat "$dir/send.log" >&2; exit 1; }
  fi
  wait_rx
  t1=$(now)
  check "$dir" "$name"
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
}

run rkcom "$rkcom" send-file LINK "$work/file.bin" --quiet
ta=$secs
cat "$work/rkcom/send.log"
run sx sx -k "$work/file.bin"
tb=$secs
awk -v size="$size" -v ta="$ta" -v tb="$tb" 'BEGIN {
  ra = size / ta / 1024; rb = size / tb / 1024
  printf "file send of %d bytes to rx over a pty, %.2f s and %.2f s (both include rx'"'"'s 1 s start delay)\n", size, ta, tb
  printf "%-34s rkcom %10.1f KiB/s   reference %10.1f KiB/s   ratio %.3f (goal >= 1.00) %s\n",
         "send-file vs sx -k", ra, rb, ra / rb, (ra / rb >= 1 ? "MET" : "NOT MET")
}'
