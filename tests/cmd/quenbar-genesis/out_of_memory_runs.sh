#!/usr/bin/env bash
# Runs the check road of a 100,000-account devnet file again and again under
# address-space limits where memory runs out somewhere along the way (the
# file read, the parse on the workers, the hashing), and holds every run to
# the two outcomes allowed: exit 0 with the right hash on standard output,
# or exit 1 with exactly one line on standard error. Never a signal (the C
# library's own abort when it cannot register a thread's destructor, say),
# never a second line after "out of memory".
#   out_of_memory_runs.sh <quenbar-genesis> <bench_genesis_alloc> <work dir> <runs> [low MiB] [high MiB]
# The limits go round from low to high (default 176 to 200 MiB). Prints the
# tally of exit statuses; exits 1 at the first run that breaks the rule.
set -uo pipefail
program=$1 generator=$2 dir=$3 runs=$4 low=${5:-176} high=${6:-200}
mkdir -p "$dir"
template="$dir/template.json" file="$dir/genesis-100000.json"
"$program" -network devnet -time 1 > "$template" 2>/dev/null || { echo "no template" >&2; exit 1; }
[ -s "$file" ] || "$generator" 100000 < "$template" > "$file" || { echo "no genesis file" >&2; exit 1; }
want=$("$program" -network devnet -hash "$file") || { echo "the unlimited run failed" >&2; exit 1; }

zero=0 one=0
for ((i = 0; i < runs; i++)); do
  mib=$((low + i % (high - low + 1)))
  out=$( (ulimit -v $((mib * 1024)); exec "$program" -network devnet -hash "$file") 2> "$dir/err")
  status=$?
  err=$(< "$dir/err")
  lines=$(wc -l < "$dir/err")
  if [ "$status" -eq 0 ] && [ "$out" = "$want" ] && [ -z "$err" ]; then
    zero=$((zero + 1))
  elif [ "$status" -eq 1 ] && [ -z "$out" ] && [ "$lines" -eq 1 ] && [[ "$err" == "quenbar-genesis: "* ]]; then
    one=$((one + 1))
  else
    echo "run $i under $mib MiB: exit $status, stdout \"$out\", stderr ($lines lines):" >&2
    printf '%s\n' "$err" >&2
    echo "before it: $zero exit 0, $one exit 1" >&2
    exit 1
  fi
done
echo "$runs runs from $low to $high MiB: $zero exit 0 with the hash, $one exit 1 with one line"
