"""The native test targets of tests/native (see tests/native/CMakeLists.txt), and the one runner
of the stand-alone checks: the table of every check with what a passing run prints, how to build
and run one, and how its output is judged.

The checks are small programs that run one core's kernels against references; each is built as
the module builds the cores (`<name>`) and with only the portable kernels (`<name>_portable`).
The test suite runs the table through tests/test_native_checks.py, building the targets once
per session with the module's own CMake settings in a temporary folder (the checks with the
sanitizers when the suite runs under scripts/sanitize.sh, as the probe extension is). The same
table is the command that runs them in a tree configured elsewhere, e.g. cross-compiled and run
under an emulator (scripts/native_builds.sh):

    python tests/native_checks.py --tree DIR [--emulator "qemu-s390x -L /usr/s390x-linux-gnu"]
                                  [--sweep small] [--exclude REGEX]

QUORIL_NATIVE_TARGETS=skip skips every native target (the suite run against an installed
wheel); QUORIL_NATIVE_CHECKS=skip only the stand-alone checks, which do not depend on the
interpreter (`make test` runs them with its first interpreter only).
"""

from __future__ import annotations

import argparse
import atexit
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
UNDER_SANITIZER = os.environ.get("QUORIL_UNDER_SANITIZER") == "1"
VARIANTS = ("", "_portable")


@dataclass(frozen=True)
class NativeCheck:
    """One check of tests/native and what a passing full sweep of it prints."""

    name: str  # the target as built; its twin with the portable kernels only is name + "_portable"
    label: str  # of the closing line "<label>: N checks, M failures"
    least: int  # fewest checks a full sweep makes, as built
    least_portable: int  # and with the portable kernels only
    prints: tuple[str, ...] = ()  # text both builds print
    portable_prints: tuple[str, ...] = ()  # text the portable build prints besides
    hint: str = ""  # added to the reason when the target is left out here

    def target(self, variant: str) -> str:
        return self.name + variant

    def verify(
        self, completed: subprocess.CompletedProcess[bytes], variant: str, sweep: str
    ) -> int:
        """Asserts that a run of this check passed; the number of checks it made."""
        checks = passed_checks(completed, self.label)
        output = completed.stdout.decode()
        if sweep == "full":
            assert checks > (self.least_portable if variant else self.least), output
        expected = self.prints + (self.portable_prints if variant else ())
        missing = [text for text in expected if text not in output]
        assert not missing, f"missing {missing} in:\n{output}"
        return checks


CHECKS = (
    NativeCheck("simd_blocks_check", "simd blocks", 300_000, 300_000, ("checking portable",)),
    NativeCheck(
        "simd_vectors_check", "simd vectors", 2_000_000, 2_000_000, ("checking portable 16x16",)
    ),
    NativeCheck(
        "string_writer_check",
        "string writer",
        1_000_000,
        1_000_000,
        ("checking escape kernel portable",),
        ("best kernel here: portable",),
    ),
    NativeCheck("result_text_check", "result text", 400_000, 400_000),
    NativeCheck("str_route_check", "str route", 40_000, 40_000),
    NativeCheck(
        "float_text_check",
        "float text",
        5_000_000,
        5_000_000,
        hint="; `make test` installs Dragonbox",
    ),
    NativeCheck(
        "search_kernels_check",
        "search kernels",
        1_000_000,
        1_000_000,
        ("kernel portable-blocks: available",),
        ("kernel sse2: not available", "best kernel: memchr"),
    ),
    NativeCheck(
        "blank_line_check",
        "blank-line kernels",
        100_000,
        50_000,
        ("blank-line kernel portable: available",),
        ("blank-line kernel sse2: not available", "best: portable"),
    ),
)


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
_runs: dict[tuple[str, ...], subprocess.CompletedProcess[bytes]] = {}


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
    sanitize = "ON" if UNDER_SANITIZER else "OFF"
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
        f"-DQUORIL_CHECKS_SANITIZE={sanitize}",
        f"-DQUORIL_SANITIZE={sanitize}",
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
    if os.environ.get("QUORIL_NATIVE_CHECKS") == "skip" and re.search(
        r"_check(_portable)?$", target
    ):
        raise ToolMissing("QUORIL_NATIVE_CHECKS=skip (they ran with another interpreter)")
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
        reason = f"{missing}{hint}" if "not configured" in str(missing) else str(missing)
        pytest.skip(f"cannot build the native check: {reason}")


def run_check(
    binary: Path,
    env: dict[str, str] | None = None,
    emulator: tuple[str, ...] = (),
    timeout: float = 600,
) -> subprocess.CompletedProcess[bytes]:
    """Runs a built check on its own (through `emulator` when given), with only PATH and `env` in
    its environment: a sanitizer runtime preloaded for the interpreter stays out. A check runs
    once per process for each environment: a second call gives the first run."""
    environment = {"PATH": "/usr/bin:/bin", **(env or {})}
    key = (*emulator, str(binary), *sorted(f"{k}={v}" for k, v in environment.items()))
    if key not in _runs:
        _runs[key] = subprocess.run(
            [*emulator, str(binary)],
            check=False,
            capture_output=True,
            timeout=timeout,
            env=environment,
        )
    return _runs[key]


def passed_checks(completed: subprocess.CompletedProcess[bytes], label: str) -> int:
    """The number of checks a run reports on its closing line "<label>: N checks, M failures",
    after asserting that it exited cleanly with no failure."""
    output = completed.stdout.decode()
    assert completed.returncode == 0, output + completed.stderr.decode(errors="replace")
    match = re.search(rf"{re.escape(label)}: (\d+) checks, (\d+) failures", output)
    assert match is not None, output
    assert match.group(2) == "0", output
    return int(match.group(1))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tree", type=Path, required=True, help="a configured build tree")
    parser.add_argument("--emulator", default="", help="command that runs a target's binary")
    parser.add_argument("--sweep", choices=["full", "small"], default="full")
    parser.add_argument("--exclude", default="", help="regular expression of targets left out")
    arguments = parser.parse_args(argv)
    arguments.tree = arguments.tree.resolve()
    emulator = tuple(shlex.split(arguments.emulator))
    env = {"QUORIL_CHECK_SWEEP": arguments.sweep} if arguments.sweep != "full" else {}
    wanted = [
        (check, variant)
        for check in CHECKS
        for variant in VARIANTS
        if not (arguments.exclude and re.search(arguments.exclude, check.target(variant)))
    ]
    configured = [
        (check, variant)
        for check, variant in wanted
        if (arguments.tree / "targets" / f"{check.target(variant)}.path").is_file()
    ]
    left_out = {check.target(variant) for check, variant in wanted} - {
        check.target(variant) for check, variant in configured
    }
    for target in sorted(left_out):
        print(f"{target}: not configured in {arguments.tree}", flush=True)
    targets = [check.target(variant) for check, variant in configured]
    _run(
        [
            str(CMAKE),
            "--build",
            str(arguments.tree),
            "--target",
            *targets,
            "--parallel",
            str(os.cpu_count()),
        ]
    )
    failed = []
    for check, variant in configured:
        target = check.target(variant)
        binary = Path((arguments.tree / "targets" / f"{target}.path").read_text())
        started = time.monotonic()
        # Under an emulator a full sweep can take many minutes (the search check on s390x under
        # qemu-user: about 20; its small sweep: under one).
        completed = run_check(binary, env, emulator, timeout=3600)
        seconds = time.monotonic() - started
        try:
            checks = check.verify(completed, variant, arguments.sweep)
        except AssertionError as failure:
            failed.append(target)
            print(f"{target}: FAILED after {seconds:.1f} s\n{failure}", flush=True)
        else:
            print(f"{target}: {checks} checks passed in {seconds:.1f} s", flush=True)
    if failed:
        print(f"native checks failed: {' '.join(failed)}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
