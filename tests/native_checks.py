"""Builds and runs the native test targets of tests/native (see tests/native/CMakeLists.txt):
the stand-alone checks, small programs that run one core's kernels against references, and the
test-only probe extension. They are built with the module's own CMake settings, once per test
session, into a temporary folder; the stand-alone checks with the sanitizers when the compiler
has them, the probe with them when the suite runs under scripts/sanitize.sh."""

from __future__ import annotations

import atexit
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
UNDER_SANITIZER = os.environ.get("QUORIL_UNDER_SANITIZER") == "1"


class ToolMissing(FileNotFoundError):
    """A tool the native targets need (CMake, a C++ compiler) is not installed."""


def _tool(name: str) -> str | None:
    """`name` beside the running interpreter (a virtual environment's scripts), else on PATH."""
    beside = Path(sysconfig.get_path("scripts")) / name
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside)
    return shutil.which(name)


CMAKE = _tool("cmake")
NINJA = _tool("ninja")
COMPILER = os.environ.get("CXX") or shutil.which("g++") or shutil.which("clang++")

_tree: dict[str, Path | str] = {}


def _environment() -> dict[str, str]:
    # The build runs without the sanitizer runtimes that scripts/sanitize.sh preloads.
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def _run(command: list[str]) -> str:
    completed = subprocess.run(
        command, check=False, capture_output=True, text=True, env=_environment(), timeout=900
    )
    if completed.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}\n{completed.stdout}\n{completed.stderr}")
    return completed.stdout


def build_tree() -> Path:
    """The configured build tree of the native targets (configured once per process).

    Raises ToolMissing when CMake or a compiler is missing, RuntimeError with CMake's output when
    the configuration fails; either is kept for the rest of the process."""
    if "path" in _tree:
        return Path(_tree["path"])
    if "error" in _tree:
        raise RuntimeError(_tree["error"])
    if os.environ.get("QUORIL_NATIVE_TARGETS") == "skip":
        # Set where only the installed wheel is tested (the release builds): the native targets
        # are built from the source tree, which CI checks on its own.
        raise ToolMissing("QUORIL_NATIVE_TARGETS=skip")
    if CMAKE is None:
        raise ToolMissing("no cmake")
    if COMPILER is None:
        raise ToolMissing("no C++ compiler")
    tree = Path(tempfile.mkdtemp(prefix="quoril-native-"))
    atexit.register(shutil.rmtree, tree, True)
    command = [
        CMAKE,
        "-S",
        str(REPO),
        "-B",
        str(tree),
        # Optimised, with the debug checks of src/debug_check.hpp on (no NDEBUG).
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g",
        f"-DCMAKE_CXX_COMPILER={COMPILER}",
        "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
        "-DQUORIL_NATIVE_CHECKS=ON",
        "-DQUORIL_CHECKS_SANITIZE=ON",
        f"-DQUORIL_SANITIZE={'ON' if UNDER_SANITIZER else 'OFF'}",
        # As the module under test was built (scripts/layout_off.sh sets it OFF).
        f"-DQUORIL_STR_LAYOUT={os.environ.get('QUORIL_STR_LAYOUT', 'ON')}",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    if NINJA is not None:
        command += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}"]
    try:
        _tree["log"] = _run(command)
    except RuntimeError as failure:
        _tree["error"] = str(failure)
        raise
    _tree["path"] = tree
    return tree


def build_target(target: str) -> Path:
    """Builds one native target (a check such as `search_kernels_check`, its `_portable` twin,
    or `_quoril_shell_probe`) and gives the path of the built file. Raises ToolMissing when the
    configuration left the target out (a check whose test oracle is not installed)."""
    tree = build_tree()
    if not (tree / "targets" / f"{target}.path").is_file():
        reasons = [line for line in str(_tree.get("log", "")).splitlines() if "left out" in line]
        raise ToolMissing(f"{target} is not configured here: {' '.join(reasons) or 'unknown'}")
    _run([str(CMAKE), "--build", str(tree), "--target", target, "--parallel", str(os.cpu_count())])
    return Path((tree / "targets" / f"{target}.path").read_text())


def build_or_skip(target: str, hint: str = "") -> Path:
    """build_target, or the calling test skipped with the reason (and `hint`, when given) where a
    tool or the target's test oracle is missing."""
    import pytest

    try:
        return build_target(target)
    except ToolMissing as missing:
        pytest.skip(f"cannot build the native check: {missing}{hint}")


def run_check(
    binary: Path, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[bytes]:
    """Runs a built check on its own, with only PATH and `env` in its environment: a sanitizer
    runtime preloaded for the interpreter stays out."""
    return subprocess.run(
        [str(binary)],
        check=False,
        capture_output=True,
        timeout=600,
        env={"PATH": "/usr/bin:/bin", **(env or {})},
    )


def passed_checks(completed: subprocess.CompletedProcess[bytes], label: str) -> int:
    """The number of checks a run reports on its closing line "<label>: N checks, M failures",
    after asserting that it exited cleanly with no failure."""
    output = completed.stdout.decode()
    assert completed.returncode == 0, output + completed.stderr.decode(errors="replace")
    match = re.search(rf"{re.escape(label)}: (\d+) checks, (\d+) failures", output)
    assert match is not None, output
    assert match.group(2) == "0", output
    return int(match.group(1))
