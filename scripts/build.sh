#!/usr/bin/env bash
# Builds the module from this tree once, as the abi3 wheel in dist/, with the first environment
# of scripts/bootstrap.sh (made first when missing), and installs it into every environment
# listed in .venvs. The release artefacts are scripts/wheel.sh's.
# Usage: scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."

[ -s .venvs ] && [ -x .venv/bin/cmake ] || scripts/bootstrap.sh
pip=(-m pip --disable-pip-version-check -q)
rm -rf dist && mkdir -p dist
.venv/bin/python "${pip[@]}" wheel --no-build-isolation --no-deps -w dist .
for venv in $(cat .venvs); do
  "$venv/bin/python" "${pip[@]}" install --force-reinstall --no-deps dist/*.whl
done
