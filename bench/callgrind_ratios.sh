#!/usr/bin/env bash
# Instruction counts of the single-thread comparisons, as a check on the
# time ratios that a shared machine cannot disturb: each benchmark program
# runs under callgrind with one iteration per benchmark
# (--benchmark_min_time=0), only the benchmarks' timed loops are counted
# (kelcu_bench.hpp), and for every pair the program would print a time
# ratio for, this prints instructions per iteration of both and their ratio.
#
#   bench/callgrind_ratios.sh [BENCH_DIR] [PROGRAM...]
# BENCH_DIR defaults to build/host/bench; PROGRAM to bench_math,
# bench_draws, bench_hbuff, bench_exactsum and bench_hostemu (its one-worker
# flat kernels and plain loops, and its one-block barrier, shuffle and vote
# loops, also as instructions per emulated thread and operation over the
# barrier-free loop). Multi-threaded benchmarks
# (the device ops on the emulated device, fills and sums with more than one
# worker) are left out: callgrind runs threads one at a time and their sum
# says nothing of time.
set -euo pipefail
bin=${1:-build/host/bench}
shift || true
progs=("$@")
[ ${#progs[@]} -gt 0 ] || progs=(bench_math bench_draws bench_hbuff bench_exactsum bench_hostemu)
command -v valgrind >/dev/null || { echo "valgrind not found (Debian: valgrind)"; exit 1; }

# Single-thread benchmarks of each program (names end in /real_time): fills
# of 1024 elements run on the calling thread, *_1worker ones always do, and
# the single-thread anchors are taken at 65536 elements for the latter.
# cuRAND's host generators are left out: they generate in large internal
# batches, so one call's count says little.
filter_of() {
  case $1 in
    bench_exactsum) echo '^(exact|kahan|pairwise)_1worker/1048576/|^std_accumulate/1048576/' ;;
    bench_hbuff) echo '(^(hbuff|plain|mt19937|memset)_[a-z0-9_]+/1024/)|(_1worker/65536/)|(^(plain_[a-z]+|mt19937_[a-z]+|memset_f(32|64))/65536/)' ;;
    bench_hostemu) echo '^block_with(out)?_(barriers|shuffles|votes)$|^((flat|contexts)_fill_(one_per_thread|launcher)|plain_fill(_scalar|_kernel_order)?|std_accumulate_flat)$|^(flat_sum_launcher|plain_sum_kernel_order)/' ;;
    *) echo '.' ;;
  esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load at start (/proc/loadavg): $(cat /proc/loadavg 2>/dev/null || echo unknown)"
for prog in "${progs[@]}"; do
  exe=$bin/$prog
  if [ ! -x "$exe" ]; then
    echo "== $prog: not built, skipped"
    continue
  fi
  echo "== $prog (instructions per iteration under callgrind)"
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/$prog.cg" "$exe" \
    --benchmark_min_time=0 --benchmark_filter="$(filter_of "$prog")" >"$work/$prog.txt" 2>"$work/$prog.err" ||
    { cat "$work/$prog.err"; exit 1; }
  # Each dump is one benchmark: "desc: Trigger: Client Request: <name> iterations=<n>" and its totals.
  for f in "$work/$prog".cg.*; do
    awk '/^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); name = $1; it = $2; sub(/^iterations=/, "", it) }
         /^(summary|totals): / { ir = $2 }
         END { if (name != "" && it > 0) printf "%s %.1f\n", name, ir / it }' "$f"
  done >"$work/$prog.ir"
  # The pairs are the program's own table of time ratios.
  awk -v irfile="$work/$prog.ir" '
    BEGIN { while ((getline l < irfile) > 0) { split(l, f, " "); ir[f[1]] = f[2] } }
    /ours\/anchor$/ { table = 1; printf "%-40s %-40s %12s %12s %8s\n", "ours", "anchor", "Ir ours", "Ir anchor", "ratio"; next }
    /^load at end/ { table = 0 }
    table && NF == 3 && ($1 in ir) && ($2 in ir) && ir[$2] > 0 {
      printf "%-40s %-40s %12.0f %12.0f %8.3f\n", $1, $2, ir[$1], ir[$2], ir[$1] / ir[$2] }' "$work/$prog.txt"
  if [ "$prog" = bench_hostemu ]; then
    # One block of 256 threads, 1000 operations each (bench_hostemu.cu).
    awk '{ ir[$1] = $2 }
         END { if (ir["block_without_barriers"] == "") exit
               for (k in ir) if (k ~ /^block_with_/)
                 printf "%-40s %8.1f instructions per thread and operation\n", k, (ir[k] - ir["block_without_barriers"]) / 256000 }' \
      "$work/$prog.ir" | sort
  fi
done
echo "load at end (/proc/loadavg): $(cat /proc/loadavg 2>/dev/null || echo unknown)"
