#!/usr/bin/env bash
# The check road of a devnet file larger than 4 GiB, which the whole-file
# reader could not take (the JSON reader's limit) and which is larger than
# the memory budget many times over: checked in blocks, its leaves spilled
# to temporary files. Run twice, with the default budget and under an
# address-space limit of 1 GiB (a budget of 256 MiB, so the leaves spill
# and are split differently), each must print one hash and nothing else,
# and the two hashes must agree. The file is removed afterwards.
#   large_file_run.sh <quenbar-genesis> <bench_genesis_alloc> <work dir>
set -uo pipefail
program=$1 generator=$2 dir=$3
mkdir -p "$dir"
template="$dir/template.json" file="$dir/genesis-large.json"
trap 'rm -f "$file"' EXIT
"$program" -network devnet -time 1 > "$template" 2>/dev/null || { echo "no template" >&2; exit 1; }
# 34 million accounts: about 4.4 GB.
"$generator" 34000000 < "$template" > "$file" || { echo "no genesis file" >&2; exit 1; }
size=$(stat -c %s "$file")
((size > 4294967296)) || { echo "the file is only $size bytes" >&2; exit 1; }
run() {
  local out err status
  out=$("$@" 2>"$dir/err")
  status=$?
  err=$(cat "$dir/err")
  if ((status != 0)) || [ -n "$err" ] || [[ ! "$out" =~ ^0x[0-9a-f]{64}$ ]]; then
    echo "run $* ended with status $status, output '$out', error '$err'" >&2
    exit 1
  fi
  echo "$out"
}
whole=$(run "$program" -network devnet -hash "$file") || exit 1
limited=$(ulimit -v 1048576; run "$program" -network devnet -hash "$file") || exit 1
echo "default budget: $whole"
echo "256 MiB budget: $limited"
[ "$whole" = "$limited" ] || { echo "the hashes differ" >&2; exit 1; }
