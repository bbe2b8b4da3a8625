#!/usr/bin/env bash
# Runs a road of the command again and again under address-space limits
# where memory runs out somewhere along the way, and holds every run to the
# two outcomes allowed: exit 0 with the whole of the unlimited run's output,
# or exit 1 with exactly one line on standard error and nothing on standard
# output. Never a signal (the C library's own abort when it cannot register a
# thread's destructor, say), never a second line after "out of memory".
#   out_of_memory_runs.sh [options] check <quenbar-genesis> <bench_genesis_alloc> <work dir> <runs> [low MiB] [high MiB]
#     the check road of a 100,000-account devnet file (the file read, the
#     parse on the workers, the hashing); limits 176 to 200 MiB by default
#   out_of_memory_runs.sh [options] check-every <quenbar-genesis> <bench_genesis_alloc> <work dir> <low KiB> <high KiB> <step KiB>
#     the same file once under each limit from low to high, and every run
#     must end with the hash (exit 1 breaks the rule too): a limit under
#     which the check fits at all is no reason for a larger one to refuse it
#   out_of_memory_runs.sh [options] check-below <quenbar-genesis> <bench_genesis_alloc> <work dir> <low KiB> <high KiB> <step KiB>
#     the same file once under each limit from low to high, below the least
#     the check fits in: besides the two outcomes, the dynamic loader's own
#     exit 127 with its one line, where the limit has no room for the
#     libraries or for the loader's own allocations. A failure in a library's initialiser, before main, once
#     ended in the C++ runtime's abort.
#   out_of_memory_runs.sh [options] generate <quenbar-genesis> <work dir> <runs> [low KiB] [high KiB] [step KiB]
#     the generate road of 80,000 -alloc flags, whose JSON runs to 7.5 MB: a
#     hash line printed and then memory exhausted before the JSON was written
#     named a genesis that never reached standard output
# Options, before the mode:
#   --one-processor  each limited run on one processor (taskset), one this
#                    script may use: with no workers and the block reader's
#                    fewest blocks the heap grows in other steps
#   --accounts N     the check roads' file of N accounts, not 100,000
#   --no-aslr        each limited run with the address-space layout fixed
#                    (setarch -R), so that a limit's outcome does not hang
#                    on where the heap happened to start; exits 77
#                    (skipped) where the system will not
# The limits go round from low to high (check-every, check-below: one run
# each). Prints the tally of exit statuses; exits 1 at the first run that
# breaks the rule.
set -uo pipefail
runner=() accounts=100000
while [[ ${1:-} == --* ]]; do
  case "$1" in
    --one-processor)
      # The one this script last ran on (the 39th field of its stat): one
      # of those it may use, and not the same for every such test at once.
      cpu=$(cut -d' ' -f39 /proc/$$/stat)
      runner+=(taskset -c "$cpu")
      ;;
    --accounts) accounts=$2; shift ;;
    --no-aslr)
      setarch -R true 2>/dev/null || { echo "the address-space layout cannot be fixed here: skipped"; exit 77; }
      runner+=(setarch -R)
      ;;
    *) echo "out_of_memory_runs.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
mode=$1
shift
case "$mode" in
  check|check-every|check-below)
    program=$1 generator=$2 dir=$3
    if [ "$mode" = check ]; then
      runs=$4 low=$((${5:-176} * 1024)) high=$((${6:-200} * 1024)) step=1024
    else
      low=$4 high=$5 step=$6 runs=$(((high - low) / step + 1))
    fi
    mkdir -p "$dir"
    template="$dir/template.json" file="$dir/genesis-$accounts.json"
    "$program" -network devnet -time 1 > "$template" 2>/dev/null || { echo "no template" >&2; exit 1; }
    [ -s "$file" ] || "$generator" "$accounts" < "$template" > "$file" || { echo "no genesis file" >&2; exit 1; }
    args=(-network devnet -hash "$file")
    ;;
  generate)
    program=$1 dir=$2 runs=$3 low=${4:-92160} high=${5:-174080} step=${6:-1024}
    mkdir -p "$dir"
    # 80,000 flags are 4.6 MB of arguments: more than the 2 MiB that the
    # default 8 MiB stack allows a command line, so the runs get a larger one.
    ulimit -s 32768 || { echo "cannot raise the stack limit for the arguments" >&2; exit 1; }
    mapfile -t args < <(for ((i = 1; i <= 80000; i++)); do printf -- '-alloc=%040x=1\n' "$i"; done)
    args=(-network devnet -time 1 "${args[@]}")
    ;;
  *)
    echo "usage: out_of_memory_runs.sh [--one-processor] [--no-aslr] [--accounts N] check|check-every|check-below|generate ..." >&2
    exit 2
    ;;
esac

"$program" "${args[@]}" > "$dir/want.out" 2> "$dir/want.err" || { echo "the unlimited run failed" >&2; exit 1; }

zero=0 one=0 loader=0
span=$(((high - low) / step + 1))
for ((i = 0; i < runs; i++)); do
  kib=$((low + (i % span) * step))
  (ulimit -v "$kib"; exec "${runner[@]}" "$program" "${args[@]}") > "$dir/out" 2> "$dir/err"
  status=$?
  err=$(< "$dir/err")
  lines=$(wc -l < "$dir/err")
  if [ "$status" -eq 0 ] && cmp -s "$dir/out" "$dir/want.out" && cmp -s "$dir/err" "$dir/want.err"; then
    zero=$((zero + 1))
  elif [ "$mode" != check-every ] && [ "$status" -eq 1 ] && [ ! -s "$dir/out" ] && [ "$lines" -eq 1 ] && [[ "$err" == "quenbar-genesis: "* ]]; then
    one=$((one + 1))
  elif [ "$mode" = check-below ] && [ "$status" -eq 127 ] && [ ! -s "$dir/out" ] && [ "$lines" -eq 1 ]; then
    # The loader's line: "<program>: error while loading shared libraries:
    # ...", or "out of memory" where its own allocation fails (the program
    # never exits with 127 itself).
    loader=$((loader + 1))
  else
    echo "run $i under $kib KiB: exit $status, $(wc -c < "$dir/out") bytes on stdout, stderr ($lines lines):" >&2
    head -c 2000 "$dir/err" >&2
    echo "before it: $zero exit 0, $one exit 1, $loader exit 127" >&2
    exit 1
  fi
done
echo "$mode road${runner:+ (${runner[*]})}, $runs runs from $low to $high KiB: $zero exit 0 with the whole output," \
     "$one exit 1 with one line, $loader exit 127 from the loader"
