#!/usr/bin/env bash
# Runs the JSON tests against a build of the module without the paths that read or write
# CPython's str layout (CMake option QUORIL_STR_LAYOUT=OFF): the paths every str takes on an
# interpreter whose layout fails the module's start-up checks. The test probe is built the same
# way (QUORIL_STR_LAYOUT=OFF in the environment), and tests that depend on the layout skip.
#
# Usage: scripts/layout_off.sh [pytest arguments]   (default: the JSON tests)
# The build lives in build/layout-off and is installed into .venv-layout-off.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -s .venvs ] || scripts/bootstrap.sh
first_venv=$(head -n 1 .venvs)
base_python=$("$first_venv/bin/python" -c 'import sys; print(sys._base_executable)')
venv=.venv-layout-off
[ -x "$venv/bin/python" ] || "$base_python" -m venv "$venv"
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" -U pip
"${pip[@]}" "scikit-build-core>=0.11" cmake ninja
"${pip[@]}" -r requirements-dev.txt
"${pip[@]}" --force-reinstall --no-build-isolation --no-deps \
  -C build-dir=build/layout-off -C cmake.define.QUORIL_STR_LAYOUT=OFF .

export QUORIL_STR_LAYOUT=OFF
if (($# == 0)); then set -- tests/test_json_*.py tests/test_leaks.py; fi
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
