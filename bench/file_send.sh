#!/usr/bin/env bash
# Throughput of sending a file (1 MiB) to lrzsz's rx over a pseudo-terminal with rkcom's file
# sender (rkcom send-file), next to lrzsz's own sx -k sending the same file to rx the same way,
# in alternated, repeated runs. Per run: the whole send (the sender's start to its exit) and the
# data phase (the first block's first byte to the sender's EOT, as seen on the line by the
# terminal's far end, bench_line_tap); min/median/max over the runs, the goals judged on the
# median rates, the ratios per run. Also the sender's turn per block as the tap sees it (an ACK
# put on the line to the next block's first byte): it leaves out the receiver's time, which
# varies from run to run far more than the senders differ.
# Then context switches (bench_run_usage: the sender's own threads) and, with strace, system
# calls per 1 KiB block of each sender: two file sizes, the difference per block.
#   bench/file_send.sh PATH/TO/rkcom [SIZE_BYTES] [RUNS]
# bench_line_tap and bench_run_usage are taken from rkcom's folder. Needs lrzsz (rx, sx).
# rx runs on a socket pair behind the terminal, not on the terminal itself, so that its last
# ACK is not flushed away; --delay-startup lets the sender open the line before the first C.
set -euo pipefail
rkcom=${1:?usage: file_send.sh PATH/TO/rkcom [SIZE_BYTES] [RUNS]}
size=${2:-1048576}
runs=${3:-5}
small=$((size / 4))
bin=$(cd "$(dirname "$rkcom")" && pwd)
tap=$bin/bench_line_tap
usage=$bin/bench_run_usage
for t in rx sx "$tap" "$usage"; do
  command -v "$t" >/dev/null || { echo "file_send: $t not found (Debian package lrzsz; ./rk build Release)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
head -c "$size" /dev/urandom >"$work/file.bin"
head -c "$small" /dev/urandom >"$work/small.bin"

# Starts rx behind the tap in $1 and waits for the link; sets rx_pid. rx sends its first C
# after $delay s: the sender must have opened the line by then (a C before is flushed away).
rx_pid=
delay=1
start_rx() {
  local dir=$1
  mkdir -p "$dir"
  (cd "$dir" && exec "$tap" "$dir/link" "$dir/stamps" rx -c -b --delay-startup "$delay" out.bin \
     </dev/null >/dev/null 2>"$dir/rx.log") &
  rx_pid=$!
  pids+=("$rx_pid")
  for _ in $(seq 200); do [ -e "$dir/link" ] && return 0; sleep 0.01; done
  echo "file_send: the tap made no link" >&2
  exit 1
}

# Waits (at most 30 s) for rx and the tap to finish and exit.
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

# One run: $1 sender (rkcom or sx), $2 file; with $strace set, the sender runs under
# strace -f -c. Sets whole (s), data (s), switches, blocks, turn (us) and calls (with strace).
strace=
whole= data= switches= blocks= turn= calls=
run() {
  local who=$1 file=$2 dir=$work/$1 wrap=() cmd
  rm -rf "$dir"
  start_rx "$dir"
  [ -z "$strace" ] || wrap=(strace -f -qq -c -o "$dir/strace")
  if [ "$who" = sx ]; then
    cmd=("$usage" "$dir/usage" "${wrap[@]}" sx -k "$file")
    "${cmd[@]}" <"$dir/link" >"$dir/link" 2>"$dir/send.log" || { echo "file_send: sx failed:" >&2; cat "$dir/send.log" >&2; exit 1; }
  else
    cmd=("$usage" "$dir/usage" "${wrap[@]}" "$rkcom" send-file "$dir/link" "$file" --quiet)
    "${cmd[@]}" >"$dir/send.log" 2>&1 || { echo "file_send: rkcom send-file failed:" >&2; cat "$dir/send.log" >&2; exit 1; }
  fi
  wait_rx
  check "$dir" "$who" "$file"
  read -r _ whole _ switches <"$dir/usage"
  local first eot
  read -r _ blocks _ first _ eot _ turn <"$dir/stamps"
  awk -v a="$first" -v b="$eot" 'BEGIN { exit !(a > 0 && b > a) }' ||
    { echo "file_send: $who: no data phase seen on the line (blocks $blocks)" >&2; exit 1; }
  data=$(awk -v a="$first" -v b="$eot" 'BEGIN { printf "%.6f", b - a }')
  calls=
  [ -z "$strace" ] || calls=$(awk '$NF == "total" { print $4 }' "$dir/strace")
}

# min/median/max of the arguments.
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f/%.3f/%.3f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A W D S B T  # per sender: the last run's whole, data phase, switches, blocks, turn
rw=() rd=() rkw=() rkd=() sxw=() sxd=() rks=() sxs=() rkt=() sxt=()
for r in $(seq "$runs"); do
  # Alternated, and the order swapped every round, so that a change of load meets both.
  order=(rkcom sx); [ $((r % 2)) -eq 0 ] && order=(sx rkcom)
  for who in "${order[@]}"; do
    run "$who" "$work/file.bin"
    W[$who]=$whole D[$who]=$data S[$who]=$switches B[$who]=$blocks T[$who]=$turn
  done
  [ "$r" -gt 1 ] || cat "$work/rkcom/send.log"
  rkw+=("${W[rkcom]}") sxw+=("${W[sx]}") rkd+=("${D[rkcom]}") sxd+=("${D[sx]}")
  rks+=("${S[rkcom]}") sxs+=("${S[sx]}") rkt+=("${T[rkcom]}") sxt+=("${T[sx]}")
  rw+=("$(awk -v a="${W[rkcom]}" -v b="${W[sx]}" 'BEGIN { print b / a }')")
  rd+=("$(awk -v a="${D[rkcom]}" -v b="${D[sx]}" 'BEGIN { print b / a }')")
done
declare -A N
N[rkcom]=${B[rkcom]} N[sx]=${B[sx]}

printf 'file send of %d bytes to rx over a pty, %d alternated runs each, min/median/max:\n' "$size" "$runs"
printf '    whole send (start to exit):          rkcom %s s, sx %s s\n' "$(stats "${rkw[@]}")" "$(stats "${sxw[@]}")"
printf '    data phase (first block to EOT):     rkcom %s s, sx %s s\n' "$(stats "${rkd[@]}")" "$(stats "${sxd[@]}")"
printf '    sender turn per block (ACK to block): rkcom %s us, sx %s us (median per run)\n' "$(stats "${rkt[@]}")" "$(stats "${sxt[@]}")"
# The goals are judged on the ratio of the median rates; the ratios of the runs (each rkcom run
# against the sx run next to it) show the spread.
verdict() {
  awk -v what="$1" -v size="$size" -v a="$2" -v b="$3" -v range="$4" -v goal="$5" 'BEGIN {
    ratio = b / a
    printf "%-34s rkcom %10.1f KiB/s   reference %10.1f KiB/s   ratio %.3f (goal >= %.2f) %s\n",
           what, size / a / 1024, size / b / 1024, ratio, goal, (ratio >= goal ? "MET" : "NOT MET")
    printf "    ratio per run min/median/max %s\n", range
  }'
}
verdict "send-file vs sx -k, whole send" "$(median "${rkw[@]}")" "$(median "${sxw[@]}")" "$(stats "${rw[@]}")" 1.0
verdict "send-file vs sx -k, data phase" "$(median "${rkd[@]}")" "$(median "${sxd[@]}")" "$(stats "${rd[@]}")" 0.95

# Per block: a quarter of the file against the whole, the difference per block, so that
# setting up and the waits for rx do not count. A run is now and then much faster than its
# neighbours (for both senders): medians of three short runs each, alternated, against the
# median of the long ones.
rks1=() sxs1=()
for r in 1 2 3; do
  order=(rkcom sx); [ $((r % 2)) -eq 0 ] && order=(sx rkcom)
  for who in "${order[@]}"; do run "$who" "$work/small.bin"; S[$who]=$switches B[$who]=$blocks; done
  rks1+=("${S[rkcom]}") sxs1+=("${S[sx]}")
done
awk -v a1="$(median "${rks1[@]}")" -v a2="$(median "${rks[@]}")" -v b1="$(median "${sxs1[@]}")" -v b2="$(median "${sxs[@]}")" \
    -v n1="${B[rkcom]}" -v n2="${N[rkcom]}" -v m1="${B[sx]}" -v m2="${N[sx]}" 'BEGIN {
  printf "    context switches per 1 KiB block (the sender alone): rkcom %.1f, sx %.1f\n", (a2 - a1) / (n2 - n1), (b2 - b1) / (m2 - m1)
}'
if ! command -v strace >/dev/null; then
  echo "    system calls per 1 KiB block: not counted (strace is not installed)"
  exit 0
fi
# Traced, a sender takes longer to open the line.
strace=1 delay=3
declare -A C1 C2 N1 N2
for who in rkcom sx; do
  run "$who" "$work/small.bin"; C1[$who]=$calls N1[$who]=$blocks
  run "$who" "$work/file.bin"; C2[$who]=$calls N2[$who]=$blocks
done
awk -v a1="${C1[rkcom]}" -v a2="${C2[rkcom]}" -v n1="${N1[rkcom]}" -v n2="${N2[rkcom]}" \
    -v b1="${C1[sx]}" -v b2="${C2[sx]}" -v m1="${N1[sx]}" -v m2="${N2[sx]}" 'BEGIN {
  if (a1 == "" || a2 == "" || b1 == "" || b2 == "") { print "    system calls per 1 KiB block: strace did not count"; exit }
  printf "    system calls per 1 KiB block (the sender alone): rkcom %.1f, sx %.1f\n", (a2 - a1) / (n2 - n1), (b2 - b1) / (m2 - m1)
}'
