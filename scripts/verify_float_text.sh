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

# Dragonbox's headers: from its CMake package where CMake finds one, else the compiler's path.
cmake=$(command -v cmake || echo .venv/bin/cmake)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(dragonbox_probe LANGUAGES CXX)
find_package(dragonbox CONFIG QUIET)
if(dragonbox_FOUND)
  get_target_property(dirs dragonbox::dragonbox INTERFACE_INCLUDE_DIRECTORIES)
  message(STATUS "dragonbox include directories: ${dirs}")
endif()
CMAKE
flags=()
if dirs=$("$cmake" -S "$scratch" -B "$scratch/build" 2>/dev/null |
  sed -n 's/^-- dragonbox include directories: //p') && [ -n "$dirs" ]; then
  IFS=';' read -ra found <<<"$dirs"
  for dir in "${found[@]}"; do flags+=("-I$dir"); done
fi

c++ -std=c++20 -O2 -Isrc "${flags[@]}" tests/native/float_text_check.cpp -o "$scratch/check" -pthread
started=$(date +%s)
nice -n 19 "$scratch/check" --random "$count" "$threads" $seed
echo "float text verification: $(($(date +%s) - started)) s"
