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

# Checks that rx got the file $3 (followed by the 0x1A fill of its last block).
check() {
  local out=$1/out.bin n
  n=$(stat -c %s "$3")
  [ -f "$out" ] || { echo "file_send: $2: rx wrote no file" >&2; exit 1; }
  cmp -s -n "$n" "$3" "$out" || { echo "file_send: $2: received bytes differ" >&2; exit 1; }
}

# One run: $1 name, $2 file, then the sender's command with LINK and FILE standing for the
# line and the file. Sets secs to the sender's wall time (start to exit).
secs=
run() {
  local name=$1 file=$2; shift 2
  local dir=$work/$name t0 t1
  rm -rf "$dir"
  start_rx "$dir"
  local cmd=("${@//LINK/$dir/link}")
  cmd=("${cmd[@]//FILE/$file}")
  t0=$(now)
  if [ "${cmd[0]}" = sx ]; then
    "${cmd[@]}" <"$dir/link" >"$dir/link" 2>"$dir/send.log" || { echo "file_send: sx failed:" >&2; cat "$dir/send.log" >&2; exit 1; }
  else
    "${cmd[@]}" >"$dir/send.log" 2>&1 || { echo "file_send: rkcom send-file failed:" >&2; cat "$dir/send.log" >&2; exit 1; }
  fi
  t1=$(now)
  wait_rx
  check "$dir" "$name" "$file"
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
}

# The big file, and a one-block file whose time is what every send pays besides the data
# (rx's start delay, its late answer to EOT, process start).
head -c 1024 /dev/urandom >"$work/small.bin"
run rkcom "$work/file.bin" "$rkcom" send-file LINK FILE --quiet
ta=$secs
cat "$work/rkcom/send.log"
run sx "$work/file.bin" sx -k FILE
tb=$secs
run rkcom "$work/small.bin" "$rkcom" send-file LINK FILE --quiet
sa=$secs
run sx "$work/small.bin" sx -k FILE
sb=$secs
awk -v size="$size" -v ta="$ta" -v tb="$tb" -v sa="$sa" -v sb="$sb" 'BEGIN {
  ra = size / ta / 1024; rb = size / tb / 1024
  printf "file send of %d bytes to rx over a pty: rkcom %.2f s, sx %.2f s; of 1 KiB: %.2f s and %.2f s\n", size, ta, tb, sa, sb
  printf "%-34s rkcom %10.1f KiB/s   reference %10.1f KiB/s   ratio %.3f (goal >= 1.00) %s\n",
         "send-file vs sx -k, whole send", ra, rb, ra / rb, (ra / rb >= 1 ? "MET" : "NOT MET")
  if (ta > sa && tb > sb) {
    da = (size - 1024) / (ta - sa) / 1024; db = (size - 1024) / (tb - sb) / 1024
    printf "%-34s rkcom %10.1f KiB/s   reference %10.1f KiB/s   ratio %.3f (goal >= 1.00) %s\n",
           "send-file vs sx -k, data phase", da, db, da / db, (da / db >= 1 ? "MET" : "NOT MET")
  }
}'
