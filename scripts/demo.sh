#!/usr/bin/env bash
# The suite's main job. Installs what the build needs, builds the suite, then runs the real
# ScribotInit against a simulated STU-540 on an emulated USB bus, through the real libusb:
# simpad-run owns the bus and runs the program under the emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)"

scribotinit=build/plain/initialiser/ScribotInit
launcher=build/plain/tests/support/simpad-run
padlog=$(mktemp)
trap 'rm -f "$padlog"' EXIT

# Runs ScribotInit with the given arguments next to one simulated STU-540 at bus 1,
# device 11, and shows its output, its exit status and what the pad was sent.
demo() {
  echo
  echo "\$ ScribotInit $*"
  : >"$padlog"
  local status=0
  "$launcher" --log "$padlog" --pad STU-540 -- "$scribotinit" "$@" 2>&1 || status=$?
  echo "[exit status $status]"
  echo "[the pad saw $(wc -l <"$padlog") requests; clear-screen commands: $(grep -c ' id=20 ' "$padlog" || true)]"
}

echo "== ScribotInit against a simulated STU-540 (USB bus 1, device 11)"
demo default
demo -c default
