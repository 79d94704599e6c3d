#!/usr/bin/env bash
# Sets up a fresh Debian machine for building and testing: system packages, then one virtual
# environment per supported interpreter found (3.12 first, then newer), each with the test and
# benchmark dependencies, and the build tools in the first (.venv). It builds nothing:
# scripts/build.sh builds the module and installs it into these environments. An environment
# already set up from the same requirements is left as it is, so a second call takes a second.
# Usage: scripts/bootstrap.sh [--all-pythons]   (the environments made are listed in .venvs)
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages the build and the tests need; installed only when missing. The build needs
# only a C++20 compiler; Dragonbox is the test oracle of the float text writer.
need=()
dpkg -s libdragonbox-dev >/dev/null 2>&1 || need+=(libdragonbox-dev)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v curl >/dev/null 2>&1 || need+=(curl)
if ((${#need[@]})); then
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

# Interpreters >= 3.12: on PATH, or installed by pyenv; one per minor version, oldest first.
find_pythons() {
  local candidates=() seen=" "
  for v in 3.12 3.13 3.14; do
    command -v "python$v" >/dev/null 2>&1 && candidates+=("$(command -v "python$v")")
    local root
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for p in "$root"/versions/"$v".*/bin/python"$v"; do [ -x "$p" ] && candidates+=("$p"); done
  done
  for p in "${candidates[@]}"; do
    local minor
    minor=$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.version_info >= (3, 12) else None' 2>/dev/null) || continue
    [ -n "$minor" ] && [ "$minor" != None ] || continue
    case "$seen" in *" $minor "*) continue ;; esac
    seen="$seen$minor "
    echo "$minor $p"
  done
}

mapfile -t pythons < <(find_pythons)
if ((${#pythons[@]} == 0)); then
  echo "bootstrap: no Python 3.12 or newer found (PATH or pyenv)" >&2
  exit 1
fi
if [ "${1:-}" != "--all-pythons" ]; then pythons=("${pythons[0]}"); fi

# What an environment was set up from: when its stamp holds the same, pip is not asked again.
stamp_of() { cat requirements-dev.txt; echo "build tools: scikit-build-core>=0.11 cmake ninja"; }

read -r _ first_python <<<"${pythons[0]}"
for entry in "${pythons[@]}"; do
  read -r minor python <<<"$entry"
  venv=.venv
  [ "$python" = "$first_python" ] || venv=".venv-$minor"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  if ! stamp_of | cmp -s - "$venv/.quoril-setup"; then
    pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
    "${pip[@]}" -U pip
    "${pip[@]}" -r requirements-dev.txt
    # The first environment builds the module (scripts/build.sh) and the native targets.
    [ "$venv" != .venv ] || "${pip[@]}" "scikit-build-core>=0.11" cmake ninja
    stamp_of >"$venv/.quoril-setup"
  fi
  echo "$venv"
done >.venvs
