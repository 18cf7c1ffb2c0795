#!/usr/bin/env bash
# Builds the suite and runs every test.
#   scripts/test.sh            plain build (warnings as errors) and all tests
#   scripts/test.sh sanitize   the same under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       the same under ThreadSanitizer, the emulated USB bus included
#   scripts/test.sh fuzz       builds the fuzz targets with clang and runs each briefly (FUZZ_SECONDS
#                              each; FUZZ_TARGETS="fuzz_a fuzz_b" runs only those)
#   scripts/test.sh usbcompat  the USB tests and ScribotInit on libusb 1.0.28, built from Debian's source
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
    # The suppressions name the emulation's libraries only, never product or test code (see
    # the file).
    TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/support/tsan.supp" \
      ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
    ;;
  fuzz)
    CC=clang CXX=clang++ configure -DQX_FUZZ=ON -DQX_TESTS=OFF -DQX_BENCH=OFF -DQX_SANITIZE=address,undefined
    secs=${FUZZ_SECONDS:-20}
    # What a target finds (crash-*, leak-*, timeout-*, oom-*) stays in the build folder and is
    # printed in hex; corpora, logs and each target's own temporary folder go with $work.
    findings=$PWD/$build/findings
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # Each target's TMPDIR is 150 characters or more, as a developer's may be: a target must
    # keep the paths it hands on within their limits (a socket address holds 108 bytes)
    # whatever TMPDIR is.
    long=$(printf 'long-temporary-folder-%.0s' 1 2 3 4 5 6)
    # FUZZ_TARGETS (names of targets, blank-separated) runs only those.
    failed=()
    for f in "$build"/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      name=$(basename "$f")
      if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
      corpus=$PWD/fuzz/corpus/${name#fuzz_}
      tmp=$work/tmp/$name/$long
      mkdir -p "$work/$name" "$tmp"
      rm -rf "${findings:?}/$name"
      mkdir -p "$findings/$name"
      [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name"/
      echo "== $name (${secs}s)"
      if ! (cd "$work" && TMPDIR="$tmp" ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/$f" \
              -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$findings/$name/" \
              "$work/$name" >"$work/$name.log" 2>&1); then
        tail -n 60 "$work/$name.log" >&2
        for finding in "$findings/$name"/{crash,leak,timeout,oom}-*; do
          [ -f "$finding" ] || continue
          size=$(stat -c %s "$finding")
          echo "-- $finding, $size bytes$([ "$size" -gt 16384 ] && echo ", the first 16384"):" >&2
          head -c 16384 "$finding" | od -A x -t x1z -v >&2
        done
        echo "fuzz target $name failed; what it found is in $findings/$name" >&2
        failed+=("$name")
        continue
      fi
      # A target cleans up after itself.
      if [ -n "$(ls -A "$tmp")" ]; then
        echo "fuzz target $name left files in its temporary folder:" >&2
        ls -lAR "$tmp" >&2
        failed+=("$name")
        continue
      fi
      rmdir "$findings/$name" 2>/dev/null || true
      tail -n 1 "$work/$name.log"
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzz targets failed: ${failed[*]}" >&2
      exit 1
    fi
    ;;
  usbcompat)
    # The plain build, run against libusb 1.0.28 (what current distributions ship) built from
    # Debian's source package into build/usbcompat and kept there; Debian 12's 1.0.26 is what
    # the other modes run on.
    build=build/plain
    configure
    libdir=$(JOBS=$jobs bash scripts/libusb-from-debian.sh build/usbcompat | tail -n 1)
    export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    loaded=$("$build/tests/support/simpad-probe" version)
    echo "usbcompat: the tests load $loaded from $(ldd "$build/initialiser/ScribotInit" | grep -o '/[^ ]*libusb-1.0.so.0')"
    case "$loaded" in
      "libusb 1.0.28."*) ;;
      *) echo "usbcompat: expected libusb 1.0.28 from $libdir, the programs load $loaded" >&2; exit 1 ;;
    esac
    ctest --test-dir "$build" -j "$jobs" -L usb --output-on-failure --timeout 300
    echo "== ScribotInit default against a simulated STU-540 on $loaded"
    status=0
    timeout 120 "$build/tests/support/simpad-run" --pad STU-540 -- "$build/initialiser/ScribotInit" default || status=$?
    echo "[exit status $status]"
    if [ "$status" -ne 0 ]; then
      echo "usbcompat: ScribotInit default failed on $loaded (status $status; 124: it hung)" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: scripts/test.sh [plain|sanitize|tsan|fuzz|usbcompat]" >&2
    exit 2
    ;;
esac
