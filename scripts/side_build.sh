# Sourced by the scripts that test a variant build of the module (layout_off.sh, sanitize.sh):
# side_build VENV BUILD_DIR CMAKE_DEFINE... makes the environment VENV from the interpreter of
# the first environment of scripts/bootstrap.sh (made first when missing), installs the build
# tools and the test requirements into it, and builds and installs the module there, in
# BUILD_DIR, with each CMAKE_DEFINE (NAME=VALUE). The release build is never made.
side_build() {
  local venv=$1 build_dir=$2 define
  shift 2
  [ -s .venvs ] || scripts/bootstrap.sh
  local first_venv base_python
  first_venv=$(head -n 1 .venvs)
  base_python=$("$first_venv/bin/python" -c 'import sys; print(sys._base_executable)')
  [ -x "$venv/bin/python" ] || "$base_python" -m venv "$venv"
  local pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
  "${pip[@]}" -U pip
  "${pip[@]}" "scikit-build-core>=0.11" cmake ninja
  "${pip[@]}" -r requirements-dev.txt
  local options=(-C "build-dir=$build_dir")
  for define in "$@"; do options+=(-C "cmake.define.$define"); done
  "${pip[@]}" --force-reinstall --no-build-isolation --no-deps "${options[@]}" .
}
