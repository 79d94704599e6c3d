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

. scripts/side_build.sh
venv=.venv-layout-off
side_build "$venv" build/layout-off QUORIL_STR_LAYOUT=OFF

export QUORIL_STR_LAYOUT=OFF
if (($# == 0)); then set -- tests/test_json_*.py tests/test_leaks.py; fi
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
