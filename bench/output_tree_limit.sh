#!/usr/bin/env bash
# output_tree_limit.sh - what writing mailvex's own output costs on this machine: times mailvex
# on one input, then `cp -r` of the tree it wrote (the same files, names and sizes, created by a
# tool that does nothing else), each the median of RUNS runs into a fresh directory.
#
#   bench/output_tree_limit.sh MAILVEX INPUT WORKDIR [mailvex options, e.g. --mailbox]
#
# Prints one line: files, mailvex median, cp -r median, and their ratio. Not a test.
set -eu
RUNS=${RUNS:-5}
bin=$1 in=$2 work=$3
shift 3
mkdir -p "$work"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
timed() {  # seconds taken by "$@"
    local t0=$EPOCHREALTIME
    "$@" > /dev/null 2>&1 || true
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }'
}
cat "$in" > /dev/null  # from the page cache, as in the benchmark
for ((r = 1; r <= RUNS; r++)); do
    rm -rf "$work/out"; mkdir "$work/out"; sync
    timed "$bin" -i "$in" -d "$work/out" "$@"
done | median > "$work/mailvex.s"
for ((r = 1; r <= RUNS; r++)); do
    rm -rf "$work/copy"; sync
    timed cp -r "$work/out" "$work/copy"
done | median > "$work/cp.s"
files=$(find "$work/out" -type f | wc -l)
m=$(cat "$work/mailvex.s") c=$(cat "$work/cp.s")
printf '%s: %d files; mailvex %s s; cp -r of its output %s s; ratio %.2f\n' \
    "$(basename "$in")" "$files" "$m" "$c" "$(awk -v a="$m" -v b="$c" 'BEGIN { print a / b }')"
rm -rf "$work/out" "$work/copy" "$work/mailvex.s" "$work/cp.s"
