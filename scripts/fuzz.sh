#!/usr/bin/env bash
# Coverage-guided fuzzing of json_dumps and multipart_sections with atheris (libFuzzer) against
# the pure-Python references in fuzz/, on a build of the module instrumented for coverage and
# compiled with AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Usage: scripts/fuzz.sh [seconds per target] [target ...]
#   seconds: length of the campaign of each target (default 600); the targets run side by side.
#   targets: json_dumps, multipart_sections (default both).
# Corpora grow in build/fuzz/corpus/<target>/live and are reused by the next run; an input that
# fails is saved in build/fuzz/findings/<target>/ and makes the script exit non-zero. Replay one:
#   build/fuzz/run.sh fuzz/target_<target>.py build/fuzz/findings/<target>/crash-...
# Needs clang 15 or newer with its runtime libraries (installed from Debian when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(json_dumps multipart_sections)

# A clang that libstdc++'s std::source_location accepts (15+), with libFuzzer and ASan archives.
find_clang() {
  for v in 19 18 17 16 15; do
    command -v "clang++-$v" >/dev/null 2>&1 || continue
    local dir
    dir=$("clang++-$v" --print-runtime-dir)
    if ls "$dir"/libclang_rt.fuzzer_no_main*.a >/dev/null 2>&1; then
      echo "clang++-$v"
      return
    fi
  done
}
clang=$(find_clang)
if [ -z "$clang" ]; then
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
  clang=$(find_clang)
fi
[ -n "$clang" ] || { echo "fuzz: no clang >= 15 with libFuzzer found" >&2; exit 1; }

[ -x .venv/bin/python ] || scripts/bootstrap.sh
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
venv=.venv-fuzz
[ -x "$venv/bin/python" ] || "$base_python" -m venv "$venv"
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" "scikit-build-core>=0.11" cmake ninja atheris

# The module, instrumented for libFuzzer's coverage and built with both sanitizers.
"${pip[@]}" --force-reinstall --no-build-isolation --no-deps -C build-dir=build/fuzz/cmake \
  -C cmake.define.CMAKE_CXX_COMPILER="$clang" -C cmake.define.QUORIL_SANITIZE=ON \
  -C cmake.define.CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link .

# One runtime holding ASan (with UBSan's handlers) and libFuzzer, so that the coverage callbacks
# reach libFuzzer rather than ASan's weak stand-ins; preloaded into the interpreter.
runtime_dir=$("$clang" --print-runtime-dir)
pick() { ls "$runtime_dir"/libclang_rt."$1"-x86_64.a "$runtime_dir"/libclang_rt."$1".a 2>/dev/null | head -1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && ar x "$(pick asan)" && rm -f asan_preinit*.o && ar rcs asan_no_preinit.a ./*.o)
"$clang" -shared -o build/fuzz/asan_with_fuzzer.so -Wl,--whole-archive "$work/asan_no_preinit.a" \
  "$(pick asan_cxx)" "$(pick fuzzer_no_main)" -Wl,--no-whole-archive -ldl -lrt -lpthread -lm

cat >build/fuzz/run.sh <<EOF
#!/usr/bin/env bash
# Runs a fuzz target (or replays inputs) under the instrumented build: run.sh TARGET.py [args]
export LD_PRELOAD=$PWD/build/fuzz/asan_with_fuzzer.so
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:handle_abort=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec $PWD/$venv/bin/python "\$@"
EOF
chmod +x build/fuzz/run.sh

"$venv/bin/python" fuzz/make_seeds.py build/fuzz/corpus/seeds >/dev/null

declare -A max_len=([json_dumps]=8192 [multipart_sections]=16384)
pids=()
for target in "${targets[@]}"; do
  live=build/fuzz/corpus/$target/live
  findings=build/fuzz/findings/$target
  mkdir -p "$live" "$findings"
  build/fuzz/run.sh "fuzz/target_$target.py" -max_total_time="$seconds" \
    -max_len="${max_len[$target]}" -timeout=60 -rss_limit_mb=8192 -detect_leaks=0 \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$live" "build/fuzz/corpus/seeds/$target" >"build/fuzz/$target.log" 2>&1 &
  pids+=($!)
  echo "fuzz: $target for ${seconds}s, log build/fuzz/$target.log"
done

status=0
for i in "${!pids[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $target: no finding; $(grep -E '^stat::number_of_executed_units' "build/fuzz/$target.log" | tr -d ' ')"
  else
    status=1
    echo "fuzz: $target: FINDING, see build/fuzz/$target.log and build/fuzz/findings/$target/" >&2
    grep -E 'AssertionError|ERROR: |runtime error|Uncaught' "build/fuzz/$target.log" | head -5 >&2 || true
  fi
done
exit $status
