#!/usr/bin/env bash
# Builds every native target with the project's CMake settings and warnings as errors; runs the
# stand-alone checks of tests/native (each built twice: with the cores as the module builds them
# and with only their portable kernels) where they are cross-compiled, through their one runner,
# tests/native_checks.py. On the build machine the test suite runs them (`make test`).
#
# Usage: scripts/native_builds.sh compilers [CXX ...]  the module, the probe and the checks built
#                                                       with each compiler (default: g++ clang++)
#        scripts/native_builds.sh cross ARCH ...        the checks cross-compiled with Debian's
#                                                       ARCH-linux-gnu-g++, run under qemu-ARCH
#                                                       with their small sweeps
#                                                       (QUORIL_CHECK_SWEEP=small)
# Builds go to build/native/<name>. QUORIL_CROSS_EXCLUDE: a regular expression of check targets
# left out of the cross builds (a check that does not build for other targets yet).
set -euo pipefail
cd "$(dirname "$0")/.."

[ -x .venv/bin/cmake ] || scripts/bootstrap.sh
cmake=$PWD/.venv/bin/cmake
ninja=$PWD/.venv/bin/ninja
jobs=$(nproc 2>/dev/null || echo 2)

configure() {
  local tree=$1
  shift
  rm -rf "$tree" && mkdir -p "$tree"
  "$cmake" -S . -B "$tree" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUORIL_NATIVE_CHECKS=ON "$@" >"$tree/configure.log" 2>&1 ||
    { cat "$tree/configure.log" >&2; return 1; }
}

case "${1:-}" in
  compilers)
    shift
    (($#)) || set -- g++ clang++
    python=$(.venv/bin/python -c 'import sys; print(sys.executable)')
    for cxx in "$@"; do
      tree=build/native/$(basename "$cxx")
      echo "== native targets with $("$cxx" --version | head -n 1), warnings as errors"
      configure "$tree" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
        -DQUORIL_CHECKS_SANITIZE=ON -DPython_EXECUTABLE="$python"
      "$cmake" --build "$tree" --parallel "$jobs"
    done
    ;;
  cross)
    shift
    (($#)) || { echo "native_builds: cross needs an architecture" >&2; exit 2; }
    exclude=${QUORIL_CROSS_EXCLUDE:-}
    host_cmake=/usr/lib/$(gcc -dumpmachine)/cmake
    for arch in "$@"; do
      triple=$arch-linux-gnu
      tree=build/native/$triple
      echo "== native checks for $arch ($("$triple-g++" --version | head -n 1)), under qemu-$arch"
      # Header-only packages are taken from the build machine.
      configure "$tree" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
        -DCMAKE_CXX_COMPILER="$triple-g++" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-$arch;-L;/usr/$triple" \
        -DCMAKE_PREFIX_PATH="$host_cmake" -DQUORIL_MODULE=OFF
      # Where the module has no vector kernels (all but x86-64 and aarch64) a check as built
      # already runs only the portable ones: its _portable twin would repeat it.
      skip=$exclude
      case $arch in
        x86_64 | aarch64) ;;
        *) skip=${skip:+$skip|}_portable\$ ;;
      esac
      # Under the emulator the checks that have a size setting run their small sweep (every
      # family of inputs, fewer rounds and smaller sizes).
      .venv/bin/python tests/native_checks.py --tree "$tree" --sweep small \
        --emulator "qemu-$arch -L /usr/$triple" ${skip:+--exclude "$skip"}
    done
    ;;
  *)
    sed -n '2,15p' "$0" >&2
    exit 2
    ;;
esac
