#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS, as many at a time as there are cores (FUZZ_JOBS), and
# prints per target the executions, the coverage reached and the findings. Each target starts
# from its seeds (fuzz/seeds/<target>), the shared mail corpus and what earlier runs in this build
# directory found ($FUZZ_BUILD/fuzz-work/<target>), and runs with its own TMPDIR. A finding (a
# crash, a sanitizer report, a broken invariant, a leak, an input running past -timeout or the
# memory limit) is printed with its report and lands in $FUZZ_BUILD/findings/<target>/; the exit
# status is then 1. To reproduce one: $FUZZ_BUILD/<target> <finding file>.
#
# FUZZ_WORKERS (default 1) runs each target as that many libFuzzer processes sharing one corpus
# (-jobs=N -workers=N), for a long campaign: the executions printed are the sum over them, the
# coverage the highest any of them reached. The run then takes FUZZ_JOBS x FUZZ_WORKERS cores.
# FUZZ_TARGETS (default: all) names the targets to run, separated by spaces.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build=${FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
workers=${FUZZ_WORKERS:-1}
shared=${MAILVEX_SHARED_DIR:-$(cd .. && pwd)/shared}/corpus

run_one() {
  local target=$1 build=$2 seconds=$3 shared=$4 workers=$5
  local work=$build/fuzz-work/$target findings=$build/findings/$target tmp=$build/fuzz-tmp/$target
  local log=$build/fuzz-$target.log summary=$build/fuzz-$target.summary
  local worker_logs=$build/fuzz-logs/$target
  rm -rf "$findings" "$tmp" "$worker_logs"  # findings of earlier runs are not counted again
  mkdir -p "$work" "$findings" "$tmp" "$worker_logs"
  local dirs=("$work")
  [ -d "fuzz/seeds/$target" ] && dirs+=("$PWD/fuzz/seeds/$target")
  [ -d "$shared" ] && dirs+=("$shared")
  local max_len=262144
  case $target in
    filename_filter_fuzz | utf8_names_fuzz) max_len=2048 ;;
    encoded_words_fuzz | header_params_fuzz) max_len=16384 ;;
    lzfu_fuzz | tnef_props_fuzz | anomalies_fuzz) max_len=65536 ;;
  esac
  local parallel=()
  [ "$workers" -gt 1 ] && parallel=(-jobs="$workers" -workers="$workers")
  # -close_fd_mask=3: the program's own messages are dropped; libFuzzer and the sanitizers still
  # report through a copy of standard error
  # with several workers libFuzzer writes each one's output to fuzz-<n>.log in its directory
  (cd "$worker_logs" &&
    TMPDIR=$tmp "$build/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len=$max_len -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" \
      "${parallel[@]}" "${dirs[@]}" >"$log" 2>&1)
  local status=$?
  [ "$workers" -gt 1 ] && cat "$worker_logs"/fuzz-*.log >>"$log" 2>/dev/null
  local execs cov ft found
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s += $2} END {print s}')
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | sort -k2,2n -k4,4n | tail -1)
  found=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
            -o -name 'oom-*' \) | wc -l)
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  printf '%-22s %12s execs  %-20s %s finding(s)\n' "$target" "${execs:-?}" "${cov:-cov: ?}" \
    "$found" >"$summary"
  [ "$found" -eq 0 ]
}
export -f run_one

targets=${FUZZ_TARGETS:-$(ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//')}
echo "Fuzzing $(echo $targets | wc -w) targets for ${seconds} s each, $jobs at a time," \
  "$workers worker(s) each"
echo $targets | tr ' ' '\n' | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" \
  "$seconds" "$shared" "$workers"
status=$?

for target in $targets; do
  cat "$build/fuzz-$target.summary" 2>/dev/null || echo "$target: no summary (did not run)"
done
if [ $status -ne 0 ]; then
  for target in $targets; do
    log=$build/fuzz-$target.log
    grep -q ' 0 finding' "$build/fuzz-$target.summary" 2>/dev/null && continue
    echo
    echo "================ FINDING in $target ================"
    find "$build/findings/$target" -type f | sed 's/^/  input: /'
    grep -n -m1 -A40 -E '==[0-9]+==ERROR|ERROR: libFuzzer|runtime error:|Test unit written' \
      "$log" | head -60
    echo "  full log: $log"
  done
  echo
  echo "FUZZING FOUND PROBLEMS (see above)"
  exit 1
fi
echo "No findings."
