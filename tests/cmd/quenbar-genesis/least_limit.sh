#!/usr/bin/env bash
# The least address-space limit, in MiB, under which the check road of a
# devnet file gives the answer it gives without a limit (standard output,
# standard error and exit status, exactly): found by bisection, each limit
# tried `tries` times and taken only when every try gives the answer. Used
# to measure a shape of file on two builds side by side (docs/performance.md).
#   least_limit.sh <quenbar-genesis> <file> [low MiB, default 8] [high MiB, default 8192] [tries, default 1]
# Prints "<limit> MiB" (or "over <high> MiB" when even the high limit fails).
set -uo pipefail
program=$1 file=$2 low=${3:-8} high=${4:-8192} tries=${5:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=(-network devnet -hash "$file")
"$program" "${args[@]}" > "$work/want.out" 2> "$work/want.err"
want=$?
answers() {  # the run under $1 MiB gives the unlimited answer, every try
  for ((t = 0; t < tries; t++)); do
    (ulimit -v $(($1 * 1024)); exec "$program" "${args[@]}") > "$work/out" 2> "$work/err"
    local status=$?
    [ "$status" -eq "$want" ] && cmp -s "$work/out" "$work/want.out" && cmp -s "$work/err" "$work/want.err" || return 1
  done
}
answers "$high" || { echo "over $high MiB"; exit 0; }
# The answer holds at $high and not at $low (unless it holds at $low too).
if answers "$low"; then echo "$low MiB"; exit 0; fi
while ((high - low > 1)); do
  mid=$(((low + high) / 2))
  if answers "$mid"; then high=$mid; else low=$mid; fi
done
echo "$high MiB"
