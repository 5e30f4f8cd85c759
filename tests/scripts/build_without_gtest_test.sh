#!/usr/bin/env bash
# The set-up commands on a machine without GoogleTest, in a copy of the source tree:
# - configured with CMake's search for GoogleTest switched off, the build says in one line that
#   the tests are off and how to get them, and fails nowhere;
# - `make run` builds the program alone and unpacks the example into the files the built binary
#   writes; `make install` and `make package` work from that build;
# - `make test` refuses with how to install GoogleTest, not with a CMake error.
# Where GoogleTest is installed, `make run` in a build configured with it still builds the
# program alone: no test binary appears.
# Exit 77 without cmake, ninja or the built binary, and in a sanitizer build (the plain build runs
# it; its subject is the build, not the binary).
set -euo pipefail

skip() {
  echo "SKIP: $1"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

bin=${MAILVEX_BIN:-}
src=${MAILVEX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
[ "${MAILVEX_SANITIZE:-OFF}" = OFF ] || skip "sanitizer build"
command -v cmake >/dev/null || skip "cmake is not installed"
command -v ninja >/dev/null || skip "ninja is not installed"
[ -n "$bin" ] && [ -x "$bin" ] || skip "MAILVEX_BIN is not a built binary"
jobs=2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir "$tree"
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./out -cf - . | tar -C "$tree" -xf -

# What the built binary writes for the example, to compare with.
(cd "$work" && timeout 60 "$bin" -i "$tree/examples/holiday-plans.eml" -d expected >/dev/null)
[ -f "$work/expected/itinerary.txt" ] || fail "the built binary did not write itinerary.txt"

# The executables a build directory holds (the program and the tests land at its top).
executables() {
  find "$1" -maxdepth 1 -type f -executable -printf '%f\n' | sort | tr '\n' ' '
}

# make run: exit status, report lines, files written, what was built.
check_run() { # <label> <build dir>
  local label=$1 build=$2
  rm -rf "$tree/out"
  if ! make -C "$tree" run BUILD="$build" JOBS=$jobs >"$work/run-$label.log" 2>&1; then
    fail "$label: make run failed: $(tail -20 "$work/run-$label.log")"
    return
  fi
  for name in textfile0 textfile1 itinerary.txt; do
    grep -qx "Decoding filename=$name" "$work/run-$label.log" ||
      fail "$label: make run did not report $name"
  done
  diff -r "$work/expected" "$tree/out" >/dev/null ||
    fail "$label: make run wrote other files than the built binary"
  [ "$(executables "$build")" = "mailvex " ] ||
    fail "$label: make run built more than the program: $(executables "$build")"
}

# Without GoogleTest.
nogtest="$tree/build-nogtest"
if ! cmake -S "$tree" -B "$nogtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1; then
  fail "configure without GoogleTest failed: $(tail -20 "$work/configure.log")"
else
  notes=$(grep -c "GoogleTest not found: the tests are off.*apt-get install libgtest-dev" \
    "$work/configure.log" || true)
  [ "$notes" = 1 ] || fail "configure: $notes lines say the tests are off: $(cat "$work/configure.log")"
  if grep -Eq "CMake (Error|Warning)|Could NOT find" "$work/configure.log"; then
    fail "configure complains: $(cat "$work/configure.log")"
  fi
  check_run "without GoogleTest" "$nogtest"

  if make -C "$tree" test-release BUILD="$nogtest" JOBS=$jobs >"$work/test.log" 2>&1; then
    fail "make test succeeded without GoogleTest"
  else
    grep -q "apt-get install libgtest-dev" "$work/test.log" ||
      fail "make test does not say how to install GoogleTest: $(tail -20 "$work/test.log")"
    if grep -q "CMake Error" "$work/test.log"; then
      fail "make test stops with a CMake error: $(tail -20 "$work/test.log")"
    fi
  fi
  [ "$(executables "$nogtest")" = "mailvex " ] ||
    fail "make test built something without GoogleTest: $(executables "$nogtest")"

  stage="$work/stage"
  if make -C "$tree" install BUILD="$nogtest" JOBS=$jobs PREFIX=/usr DESTDIR="$stage" \
    >"$work/install.log" 2>&1; then
    [ -x "$stage/usr/bin/mailvex" ] || fail "make install: no usr/bin/mailvex"
  else
    fail "make install failed: $(tail -20 "$work/install.log")"
  fi
  if command -v dpkg-deb >/dev/null; then
    if make -C "$tree" package BUILD="$nogtest" JOBS=$jobs >"$work/package.log" 2>&1; then
      debs=("$nogtest"/*.deb)
      [ -f "${debs[0]}" ] || fail "make package wrote no .deb"
    else
      fail "make package failed: $(tail -20 "$work/package.log")"
    fi
  fi
fi

# With GoogleTest, where it is installed: still only the program for make run.
withgtest="$tree/build-gtest"
if cmake -S "$tree" -B "$withgtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure-gtest.log" 2>&1 && [ -f "$withgtest/CTestTestfile.cmake" ]; then
  check_run "with GoogleTest" "$withgtest"
fi

[ "$failures" -eq 0 ] || exit 1
echo "ok: make run, make install and make package work without GoogleTest, make test says how to get it"
