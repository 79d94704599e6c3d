#!/usr/bin/env bash
# Runs the whole test suite against a build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any finding fails the run (non-zero exit).
#
# Usage: scripts/sanitize.sh [pytest arguments]   (default: the whole suite, `tests`)
# The build lives in build/asan and is installed into .venv-asan, made from the same interpreter
# as .venv; the release build is never made. The suite builds the native checks with the
# sanitizers too (tests/native_checks.py). Python's own allocator is switched to malloc so that ASan sees every object's
# memory, and tests set to skip under a sanitizer see QUORIL_UNDER_SANITIZER=1.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/side_build.sh
venv=.venv-asan
side_build "$venv" build/asan QUORIL_SANITIZE=ON

# The interpreter is not built with the sanitizers, so their runtimes must be loaded first.
libasan=$(readlink -f "$(g++ -print-file-name=libasan.so)")
libubsan=$(readlink -f "$(g++ -print-file-name=libubsan.so)")
for lib in "$libasan" "$libubsan"; do
  [ -f "$lib" ] || { echo "sanitize: runtime not found: $lib" >&2; exit 1; }
done

# Only Python processes get the runtimes: tests start other programs too (a compiler, curl),
# and some of those hang with ASan preloaded. At start-up the ASan environment's Python drops
# LD_PRELOAD from its environment and names, as sys.executable, a wrapper that sets it again;
# so Python children started through sys.executable get the runtimes and nothing else does.
site_packages=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
cat >"$site_packages/_quoril_sanitizer_children.py" <<'PY'
"""Written by scripts/sanitize.sh: the sanitizer runtimes reach Python children only."""
import os
import sys

if os.environ.get("QUORIL_SANITIZER_PRELOAD"):
    os.environ.pop("LD_PRELOAD", None)
    sys.executable = os.path.join(os.path.dirname(sys.executable), "python-sanitized")
PY
echo "import _quoril_sanitizer_children" >"$site_packages/_quoril_sanitizer_children.pth"
cat >"$venv/bin/python-sanitized" <<'SH'
#!/bin/sh
# Written by scripts/sanitize.sh: this environment's Python with the sanitizer runtimes loaded.
LD_PRELOAD="$QUORIL_SANITIZER_PRELOAD" exec "$(dirname "$0")/python" "$@"
SH
chmod +x "$venv/bin/python-sanitized"

export QUORIL_UNDER_SANITIZER=1
export QUORIL_SANITIZER_PRELOAD="$libasan $libubsan"
export PYTHONMALLOC=malloc
# Reports go to files, since pytest captures the standard error of a test that dies.
reports=$PWD/build/asan/reports
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS=detect_leaks=0:exitcode=86:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$reports/ubsan
if (($# == 0)); then set -- tests; fi
echo "sanitize: $("$venv/bin/python" -V) with $(basename "$libasan") and $(basename "$libubsan")"
status=0
"$venv/bin/python-sanitized" -m pytest -q -p no:cacheprovider "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitize: sanitizer reports:" >&2
  cat "$reports"/* >&2
  ((status)) || status=1
fi
((status == 0)) || echo "sanitize: FAILED (exit $status)" >&2
exit $status
