#!/usr/bin/env bash
# Long verification of the float text writer, outside the test suite: COUNT uniformly random
# accepted non-integral doubles (default 10^10) on every core, each compared with Dragonbox's
# shortest digits (ties away from zero). Runs at low priority; prints progress and a closing
# count, and exits non-zero on any difference.
# Usage: scripts/verify_float_text.sh [COUNT [THREADS [SEED]]]
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-10000000000}
threads=${2:-$(nproc)}
seed=${3:-}

# The check is the native target float_text_check, built with the project's CMake settings
# (tests/native/CMakeLists.txt; configured only where Dragonbox is found).
[ -x .venv/bin/cmake ] || scripts/bootstrap.sh
tree=build/native/verify-float-text
.venv/bin/cmake -S . -B "$tree" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DCMAKE_BUILD_TYPE=Release -DQUORIL_MODULE=OFF -DQUORIL_NATIVE_CHECKS=ON >/dev/null
if [ ! -f "$tree/targets/float_text_check.path" ]; then
  echo "verify_float_text: Dragonbox is not installed (Debian: libdragonbox-dev)" >&2
  exit 1
fi
.venv/bin/cmake --build "$tree" --target float_text_check >/dev/null
check=$(cat "$tree/targets/float_text_check.path")
started=$(date +%s)
nice -n 19 "$check" --random "$count" "$threads" $seed
echo "float text verification: $(($(date +%s) - started)) s"
