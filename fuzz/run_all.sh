#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS, as many at a time as there are cores. Findings land in
# $FUZZ_BUILD/findings/<target>/; a non-zero exit means at least one target found something.
set -u
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
shared=$(cd .. && pwd)/shared/corpus
run_one() {
  local target=$1 build=$2 seconds=$3 shared=$4
  local work=$build/fuzz-work/$target findings=$build/findings/$target
  mkdir -p "$work" "$findings"
  local dirs=("$work")
  [ -d "fuzz/seeds/$target" ] && dirs+=("fuzz/seeds/$target")
  [ -d "$shared" ] && dirs+=("$shared")
  if "$build/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len=262144 -print_final_stats=1 -artifact_prefix="$findings/" "${dirs[@]}" >"$build/fuzz-$target.log" 2>&1; then
    echo "$target: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/fuzz-$target.log" | tail -1))"
  else
    echo "$target: FINDING, see $build/fuzz-$target.log and $findings"
    return 1
  fi
}
export -f run_one
ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//' |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$shared"
