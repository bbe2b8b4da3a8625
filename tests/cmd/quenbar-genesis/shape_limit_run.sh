#!/usr/bin/env bash
# The check road of one shape of devnet file (bench_genesis_alloc shape) under
# address-space limits: the one at which the code that read every file whole
# gave its answer, and 256 MiB. Each limited run must give the unlimited
# run's answer exactly (standard output, standard error and exit status),
# never a refusal for memory that the whole read did not need. The file is
# made in the work directory and removed afterwards.
#   shape_limit_run.sh <quenbar-genesis> <bench_genesis_alloc> <work dir> <shape> <size> <limit MiB>...
set -uo pipefail
program=$1 generator=$2 dir=$3 shape=$4 size=$5
shift 5
mkdir -p "$dir"
template="$dir/template.json" file="$dir/$shape-$size.json"
trap 'rm -f "$file"' EXIT
"$program" -network devnet -time 1 > "$template" 2>/dev/null || { echo "no template" >&2; exit 1; }
"$generator" shape "$shape" "$size" < "$template" > "$file" || { echo "no genesis file" >&2; exit 1; }
args=(-network devnet -hash "$file")
"$program" "${args[@]}" > "$dir/want.out" 2> "$dir/want.err"
want=$?
for limit in "$@"; do
  (ulimit -v $((limit * 1024)); exec "$program" "${args[@]}") > "$dir/out" 2> "$dir/err"
  status=$?
  echo "$shape of $size ($(stat -c %s "$file") bytes): exit $want unlimited, $status under $limit MiB"
  if [ "$status" -ne "$want" ] || ! cmp -s "$dir/out" "$dir/want.out" || ! cmp -s "$dir/err" "$dir/want.err"; then
    echo "unlimited: $(head -c 300 "$dir/want.out")$(head -c 300 "$dir/want.err")" >&2
    echo "under $limit MiB: $(head -c 300 "$dir/out")$(head -c 300 "$dir/err")" >&2
    exit 1
  fi
done
