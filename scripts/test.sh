#!/usr/bin/env bash
# Builds the suite and runs every test.
#   scripts/test.sh            plain build (warnings as errors) and all tests
#   scripts/test.sh sanitize   the same under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       the same under ThreadSanitizer, the emulated USB bus included
#   scripts/test.sh fuzz       builds the fuzz targets with clang and runs each briefly
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

mode=${1:-plain}
jobs=$(nproc)
build=build/$mode

configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
}

case "$mode" in
  plain)
    configure
    ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
    ;;
  sanitize)
    configure -DQX_SANITIZE=address,undefined -DQX_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
    ;;
  tsan)
    configure -DQX_SANITIZE=thread -DQX_BENCH=OFF
    # The suppressions name the emulation's libraries and one teardown of the test bus, never
    # product code (see the file).
    TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/support/tsan.supp" \
      ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
    ;;
  fuzz)
    CC=clang CXX=clang++ configure -DQX_FUZZ=ON -DQX_TESTS=OFF -DQX_BENCH=OFF -DQX_SANITIZE=address,undefined
    secs=${FUZZ_SECONDS:-20}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    for f in "$build"/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      name=$(basename "$f")
      corpus=$PWD/fuzz/corpus/${name#fuzz_}
      mkdir -p "$work/$name"
      [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name"/
      echo "== $name (${secs}s)"
      if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/$f" -max_total_time="$secs" \
              -rss_limit_mb=2048 -timeout=10 "$work/$name" >"$work/$name.log" 2>&1); then
        tail -n 60 "$work/$name.log" >&2
        echo "fuzz target $name failed" >&2
        exit 1
      fi
      tail -n 1 "$work/$name.log"
    done
    ;;
  *)
    echo "usage: scripts/test.sh [plain|sanitize|tsan|fuzz]" >&2
    exit 2
    ;;
esac
