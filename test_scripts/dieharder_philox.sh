#!/usr/bin/env bash
# Runs dieharder's whole battery (-a) on the raw words of the Philox host
# fill and of the device fill, read from a pipe (-g 200), and prints each
# run's count of PASSED, WEAK and FAILED tests. Slow (an hour or more per
# stream); run by hand, not by CI. Needs dieharder (Debian: apt-get install
# dieharder) and the host build (cmake --preset host && cmake --build
# --preset host).
#   test_scripts/dieharder_philox.sh [STREAM_PROGRAM] [OUT_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prog=${1:-$here/../build/host/apps/kelcuda_philox_stream_host}
out=${2:-.}
command -v dieharder >/dev/null || { echo "dieharder is not installed"; exit 1; }
[ -x "$prog" ] || { echo "no stream program at $prog (build the host preset)"; exit 1; }
mkdir -p "$out"
for side in host device; do
  "$prog" "$side" 1 | dieharder -a -g 200 >"$out/dieharder_philox_$side.txt" 2>&1 &
done
wait
for side in host device; do
  f=$out/dieharder_philox_$side.txt
  printf '%-7s PASSED %3d  WEAK %3d  FAILED %3d   (%s)\n' "$side" "$(grep -c PASSED "$f")" "$(grep -c WEAK "$f")" \
    "$(grep -c FAILED "$f")" "$f"
done
