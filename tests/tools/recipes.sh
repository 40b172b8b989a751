#!/usr/bin/env bash
# The README's recipes for the simulator by hand, as a user types them (private paths instead
# of the fixed ones, so that runs side by side do not meet), and its sample registry file.
#   recipes.sh BINDIR SOURCEDIR
set -euo pipefail
bin=$1 src=$2
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "recipes FAILED: $*" >&2; exit 1; }
waitfor() { for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done; fail "$1 did not appear"; }

# The sample registry file is read without a complaint and maps COM5 as the README says.
out=$(RKCOM_REGISTRY="$src/examples/rkcom.reg" "$bin/rkcom" list --json 2>"$tmp/err") || fail "list: $(cat "$tmp/err")"
grep -qF '{"kind": "com", "name": "COM5", "device": "/tmp/rkcom-com5"' <<<"$out" || fail "COM5 not in: $out"
grep -qF '{"kind": "com", "name": "COM3", "device": "/dev/ttyUSB0"' <<<"$out" || fail "COM3 not in: $out"
[ ! -s "$tmp/err" ] || fail "the sample file gave: $(cat "$tmp/err")"

# rksim makes the terminal and its link.
"$bin/rksim" --link "$tmp/rkcom-com5" --answer 'ID?=RKSIM,1.0' >"$tmp/sim.log" 2>&1 &
pids+=($!)
waitfor "$tmp/rkcom-com5"
got=$(RKCOM_PORTS=COM5=$tmp/rkcom-com5 "$bin/rkcom" text COM5 'ID?\r' --terminator 0d) || fail "text: $got"
[ "$got" = 'RKSIM,1.0\r' ] || fail "text answered '$got'"
echo "rksim --link: $got"

# A socat pair, rksim on one end, the sample registry file (with COM5 named to the private
# path over its own) on the other.
socat pty,raw,echo=0,link="$tmp/rkcom-sim" pty,raw,echo=0,link="$tmp/com5" 2>"$tmp/socat.log" &
pids+=($!)
waitfor "$tmp/rkcom-sim"
waitfor "$tmp/com5"
"$bin/rksim" --device "$tmp/rkcom-sim" --personality framed >"$tmp/sim2.log" 2>&1 &
pids+=($!)
sleep 0.2
got=$(RKCOM_REGISTRY="$src/examples/rkcom.reg" RKCOM_PORTS=COM5=$tmp/com5 "$bin/rkcom" request COM5 'MEAS?' --hex) ||
  fail "request: $got $(cat "$tmp/sim2.log")"
grep -q '4d 45 41 53 3f' <<<"$got" || fail "request answered: $got"
echo "socat pair: $got"
