#!/usr/bin/env bash
# Builds the release artefacts of this machine into wheelhouse/: the sdist, and from the sdist
# the cp312-abi3 wheel, repaired by auditwheel to the most compatible manylinux tag it fits
# (scripts/check_release.py fails the build if that is newer than manylinux_2_28); checks them;
# then installs the wheel into every test environment (3.12, 3.13, ...) and runs the suite
# against it, without the native test targets (built from the source tree, not the wheel;
# `make test` runs them).
# The platform wheels of a release come from cibuildwheel (README: "Making a release").
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh --all-pythons
read -r first_venv <.venvs
base_python=$("$first_venv/bin/python" -c 'import sys; print(sys._base_executable)')
venv=.venv-release
[ -x "$venv/bin/python" ] || "$base_python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -U pip
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-release.txt
export PATH="$PWD/$venv/bin:$PATH"

rm -rf wheelhouse
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT
python -m build --sdist --outdir wheelhouse .
python -m build --wheel --outdir "$raw" wheelhouse/quoril_accel-*.tar.gz
auditwheel repair -w wheelhouse "$raw"/*.whl
python scripts/check_release.py wheelhouse

for venv in $(cat .venvs); do
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps \
    wheelhouse/*.whl
  echo "== tests of $(ls wheelhouse/*.whl) on $("$venv/bin/python" -V)"
  QUORIL_NATIVE_TARGETS=skip "$venv/bin/python" -m pytest -q
done
