#!/usr/bin/env bash
# Installs mailvex the two ways an operator does, and runs what was installed:
# - `make install PREFIX=/usr DESTDIR=<stage>`: bin/mailvex and share/man/man1/mailvex.1;
# - the Debian package CPack builds from the same build tree, unpacked with `dpkg -x`: its
#   control fields, its file list (the manual page and the changelog gzip-compressed, the DEP-5
#   copyright file), the binary inside, stripped, and lintian's verdict: no error (its warnings
#   are printed).
# Each installed binary must print the banner of the built one and unpack a message into
# exactly the files, with exactly the bytes, that the built binary writes; each installed
# manual page must be the source page and format without a warning.
# Exit 77 when dpkg-deb, cpack or the build tree is missing, and, after every other check passed,
# when lintian is.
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
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
command -v cpack >/dev/null || skip "cpack is not installed"
[ -n "$bin" ] && [ -x "$bin" ] || skip "MAILVEX_BIN is not a built binary"
build=$(cd "$(dirname "$bin")" && pwd)
[ -f "$build/CPackConfig.cmake" ] || skip "no CPack configuration in $build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
message="$src/examples/holiday-plans.eml"

# The built binary's results, to compare the installed ones with.
"$bin" --version >"$work/banner"
mkdir "$work/expected"
(cd "$work" && timeout 60 "$bin" -i "$message" -d expected/out >/dev/null)
[ -f "$work/expected/out/itinerary.txt" ] || fail "the built binary did not write itinerary.txt"

check_binary() { # <label> <installed binary>
  local label=$1 installed=$2 out
  if [ ! -x "$installed" ]; then
    fail "$label: no executable $installed"
    return
  fi
  if ! "$installed" --version | cmp -s - "$work/banner"; then
    fail "$label: --version differs from the built binary's"
  fi
  out="$work/run-$label"
  mkdir "$out"
  if ! (cd "$out" && timeout 60 "$installed" -i "$message" -d out >/dev/null); then
    fail "$label: unpacking the example message failed"
  elif ! diff -r "$work/expected/out" "$out/out" >/dev/null; then
    fail "$label: the files written differ from the built binary's"
  fi
}

check_page() { # <label> <page text on stdin>
  local label=$1 text
  text="$work/page-$label"
  cat >"$text"
  cmp -s "$text" "$src/man/mailvex.1" || fail "$label: the installed page is not man/mailvex.1"
  if command -v groff >/dev/null; then
    local warnings
    warnings=$(groff -man -ww -z -Tutf8 "$text" 2>&1) || fail "$label: groff failed"
    [ -z "$warnings" ] || fail "$label: groff warns: $warnings"
  fi
}

# make install
stage="$work/stage"
if make -s -C "$src" install BUILD="$build" PREFIX=/usr DESTDIR="$stage" >"$work/install.log" 2>&1; then
  check_binary install "$stage/usr/bin/mailvex"
  if [ -f "$stage/usr/share/man/man1/mailvex.1" ]; then
    check_page install <"$stage/usr/share/man/man1/mailvex.1"
  else
    fail "make install: no share/man/man1/mailvex.1"
  fi
  extra=$(cd "$stage" && find . -type f ! -path ./usr/bin/mailvex \
    ! -path ./usr/share/man/man1/mailvex.1)
  [ -z "$extra" ] || fail "make install: unexpected files: $extra"
else
  fail "make install failed: $(cat "$work/install.log")"
fi

# The Debian package
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  fail "cpack failed: $(cat "$work/cpack.log")"
else
  debs=("$work"/pkg/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack wrote ${#debs[@]} packages: ${debs[*]}"
  else
    deb=${debs[0]}
    version=$(sed -n 's/^project(mailvex VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
    [ "$(dpkg-deb -f "$deb" Package)" = mailvex ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
      fail "package architecture: $(dpkg-deb -f "$deb" Architecture)"
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on libc6"
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
    want="./usr/bin/mailvex ./usr/share/doc/mailvex/changelog.gz ./usr/share/doc/mailvex/copyright"
    [ "$files" = "$want ./usr/share/man/man1/mailvex.1.gz " ] || fail "package files: $files"
    root="$work/root"
    dpkg -x "$deb" "$root"
    check_binary deb "$root/usr/bin/mailvex"
    if readelf -S --wide "$root/usr/bin/mailvex" | grep -Eq '[.](symtab|debug_info)'; then
      fail "deb: the binary is not stripped"
    fi
    doc="$root/usr/share/doc/mailvex"
    if [ -f "$doc/copyright" ]; then
      cmp -s "$doc/copyright" "$src/packaging/copyright" ||
        fail "deb: the copyright file is not packaging/copyright"
      head -1 "$doc/copyright" |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "deb: the copyright file is not in the machine-readable format"
    fi
    if [ -f "$doc/changelog.gz" ]; then
      gzip -dc "$doc/changelog.gz" | cmp -s - "$src/packaging/changelog" ||
        fail "deb: changelog.gz is not packaging/changelog"
      top=$(gzip -dc "$doc/changelog.gz" | sed -n '1s/^mailvex (\([^)]*\)).*/\1/p')
      [ "$top" = "$version" ] || fail "deb: the changelog's latest entry is for '$top', not $version"
    fi
    if command -v lintian >/dev/null; then
      if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
        fail "lintian: $(grep -v 'root privileges' "$work/lintian.log")"
      fi
      grep '^W: ' "$work/lintian.log" | sed 's/^/lintian warning: /' || true
      lintian_ran=1
    fi
    if [ -f "$root/usr/share/man/man1/mailvex.1.gz" ]; then
      gzip -t "$root/usr/share/man/man1/mailvex.1.gz" || fail "deb: the page is not valid gzip"
      gzip -dc "$root/usr/share/man/man1/mailvex.1.gz" | check_page deb
    fi
  fi
fi

[ "$failures" -eq 0 ] || exit 1
[ -n "${lintian_ran:-}" ] || skip "lintian is not installed (every other check passed)"
echo "ok: make install and the Debian package both install a working mailvex and its page"
