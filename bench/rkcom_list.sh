#!/usr/bin/env bash
# How long `rkcom list` takes with nothing of the suite's attached, next to `rkcom --version`
# (the same program's start and end, the libraries loaded, nothing listed) in alternated runs:
# min/median/max of each, and the listing's own time (median list - median version), whose
# goal is to stay well under a second (<= 250 ms): a listing must not wait for reports that
# cannot come.
#   bench/rkcom_list.sh PATH/TO/rkcom [RUNS]
set -euo pipefail
rkcom=${1:?usage: rkcom_list.sh PATH/TO/rkcom [RUNS]}
runs=${2:-9}
export RKCOM_REGISTRY=/nonexistent/rkcom.reg
unset RKCOM_USBSIM RKCOM_PORTS
ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
ver=() lst=()
for _ in $(seq "$runs"); do
  ver+=("$(ms "$rkcom" --version)")
  lst+=("$(ms "$rkcom" list)")
done
stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%d/%d/%d", a[1], a[int((NR+1)/2)], a[NR]}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
own=$(($(median "${lst[@]}") - $(median "${ver[@]}")))
echo "rkcom list ($runs runs alternated with rkcom --version), ms min/median/max:"
printf '    rkcom list      %s\n    rkcom --version %s\n' "$(stats "${lst[@]}")" "$(stats "${ver[@]}")"
awk -v own="$own" -v l="$(median "${lst[@]}")" -v v="$(median "${ver[@]}")" 'BEGIN {
  printf "    the listing itself %d ms, list/version ratio %.2f (goal: listing <= 250 ms) %s\n",
         own, (v > 0 ? l / v : 0), (own <= 250 ? "MET" : "NOT MET") }'
