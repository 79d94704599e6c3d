#!/usr/bin/env bash
# Compiles every source of the module for the platforms its wheels serve beyond this machine's
# (macOS x86-64 and arm64, Windows x64 and ARM64, musl x86-64 and aarch64, glibc aarch64 and
# big-endian s390x; the macOS and glibc versions of the wheel tags) with the zig toolchain from
# PyPI (clang with each target's C library and headers), with the module's warnings as errors.
# It then links the macOS modules (shared libraries whose interpreter symbols are bound at load
# time, as Python's loader binds them; zig makes no Mach-O bundles, Apple's build does) and the
# Windows ones (against python3.dll's import library, made here from the stable ABI's export
# list by scripts/cross/python3_def.py, so that a call outside the stable ABI of 3.12 fails the
# link), and reads what each exports and loads (scripts/cross/module_exports.py): of the module's
# own names only PyInit_quoril_accel, and on Windows python3.dll, never a versioned python3XY.dll.
#
# The headers are those of the Python 3.12 that scripts/bootstrap.sh would find (on PATH, or
# under pyenv); Windows gets a stand-in pyconfig.h (scripts/cross/windows/), since the one beside
# them describes this machine. The flags follow CMakeLists.txt's release build of the module.
# The toolchain comes from requirements-cross.txt, in .venv-cross. Compiles run in parallel, on
# every core this process may use (CROSS_JOBS to change); zig keeps what it builds for linking
# (each target's C++ runtime, about a minute of one core each) in its cache, ~/.cache/zig.
#
# Usage: scripts/cross_compile.sh [zig-target ...]   (default: all the targets below)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(
    x86_64-macos.11.0 aarch64-macos.11.0
    x86_64-windows-gnu aarch64-windows-gnu
    x86_64-linux-musl aarch64-linux-musl
    aarch64-linux-gnu.2.28 s390x-linux-gnu.2.28
  )
fi

# Python 3.12 with its headers, looked for where scripts/bootstrap.sh looks.
python=
pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for candidate in "$(command -v python3.12 || true)" "$pyenv_root"/versions/3.12.*/bin/python3.12; do
  [ -x "$candidate" ] || continue
  include=$("$candidate" -c 'import sysconfig; print(sysconfig.get_path("include"))' \
    2>/dev/null) || continue
  if [ -f "$include/Python.h" ]; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "cross_compile: no Python 3.12 with its headers found (PATH or pyenv)" >&2
  exit 1
fi

venv=.venv-cross
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-cross.txt
zig=("$root/$venv/bin/python" -m ziglang)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS

# The headers as each platform sees them: this machine's for the Unix ones (macOS's pymacconfig.h
# corrects the sizes that differ), with the stand-in pyconfig.h for Windows.
cp -r "$include" "$work/include-windows"
cp scripts/cross/windows/pyconfig.h "$work/include-windows/pyconfig.h"

mapfile -t sources < <(find src -name '*.cpp' | sort)

flags_for() {
  local target=$1 include_dir=$include
  local flags=(-std=c++20 -O3 -DNDEBUG -fvisibility=hidden -fvisibility-inlines-hidden
    -Wall -Wextra -Wpedantic -Werror -falign-functions=64 "-ffile-prefix-map=$root/="
    -DPy_LIMITED_API=0x030c0000 -I"$root/src")
  case $target in
    *-windows-*) include_dir=$work/include-windows ;;
    *-macos*) flags+=(-fPIC) ;;
    *-linux-*)
      flags+=(-fPIC -fno-semantic-interposition)
      case $target in x86_64-* | aarch64-*) flags+=(-fno-plt) ;; esac
      ;;
  esac
  case $target in s390x-*) flags+=(-DWORDS_BIGENDIAN=1) ;; esac
  printf '%s\n' "${flags[@]}" -isystem "$include_dir"
}

# One compile: target, source. Quiet unless it fails.
compile_one() {
  local target=$1 source=$2 flags
  mapfile -t flags < <(flags_for "$target")
  local object=$work/$target/${source//\//_}.o
  if ! "${zig[@]}" c++ -target "$target" "${flags[@]}" -c "$root/$source" -o "$object" \
    >"$object.log" 2>&1; then
    echo "== $target: $source does not compile:" >&2
    cat "$object.log" >&2
    return 1
  fi
}
export -f compile_one flags_for
export root include work
export zig_command="${zig[*]}"

for target in "${targets[@]}"; do mkdir -p "$work/$target"; done
jobs=${CROSS_JOBS:-$(nproc)}
echo "== cross_compile: ${#sources[@]} sources for ${#targets[@]} targets, $jobs at a time"
failed=0
for target in "${targets[@]}"; do
  for source in "${sources[@]}"; do printf '%s\n%s\n' "$target" "$source"; done
done | xargs -d '\n' -n 2 -P "$jobs" bash -c \
  'read -ra zig <<<"$zig_command"; compile_one "$@"' _ || failed=1
if ((failed)); then
  echo "cross_compile: a source does not compile without warnings for some target (above)" >&2
  exit 1
fi
echo "== compiled, at $((SECONDS - started)) s"

link_macos() {
  local target=$1 module=$2
  "${zig[@]}" c++ -target "$target" -shared -undefined dynamic_lookup "$work/$target"/*.o \
    -o "$module"
}

link_windows() {
  local target=$1 module=$2 machine
  case $target in
    x86_64-*) machine=i386:x86-64 ;;
    aarch64-*) machine=arm64 ;;
  esac
  "$venv/bin/python" scripts/cross/python3_def.py 3.12 >"$work/$target/python3.def"
  "${zig[@]}" dlltool -m "$machine" -d "$work/$target/python3.def" \
    -l "$work/$target/python3.lib"
  "${zig[@]}" c++ -target "$target" -shared "$work/$target"/*.o "$work/$target/python3.lib" \
    -o "$module"
}

for target in "${targets[@]}"; do
  case $target in
    *-macos*)
      module=$work/$target/quoril_accel.abi3.so
      link_macos "$target" "$module"
      ;;
    *-windows-*)
      module=$work/$target/quoril_accel.pyd
      link_windows "$target" "$module"
      ;;
    *)
      echo "== $target: compiled"
      continue
      ;;
  esac
  echo "== $target: linked $(basename "$module"), $(stat -c %s "$module") bytes," \
    "at $((SECONDS - started)) s"
  "$venv/bin/python" scripts/cross/module_exports.py "$module"
done
echo "== cross_compile: done in $((SECONDS - started)) s"
