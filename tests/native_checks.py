"""Builds and runs the stand-alone native checks in tests/native/: small programs that compile
one of the module's sources on their own and compare its kernels with references."""

from __future__ import annotations

import re
import shutil
import subprocess
from collections.abc import Sequence
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
COMPILER = shutil.which("g++") or shutil.which("clang++")
SANITIZE = [
    "-fsanitize=address,undefined",
    "-fno-sanitize-recover=undefined",
    "-fno-omit-frame-pointer",
]


def compile_check(sources: Sequence[Path], output: Path, flags: Sequence[str] = ()) -> None:
    """Builds a check from `sources`, with the sanitizers when the compiler has them."""
    assert COMPILER is not None
    base = [COMPILER, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Werror", f"-I{REPO / 'src'}"]
    base += [*flags, *(str(source) for source in sources), "-o", str(output)]
    sanitized = subprocess.run(
        base[:1] + SANITIZE + base[1:], check=False, capture_output=True, timeout=300
    )
    if sanitized.returncode == 0:
        return
    plain = subprocess.run(base, check=False, capture_output=True, timeout=300)
    assert plain.returncode == 0, plain.stderr.decode(errors="replace")


def run_check(binary: Path) -> subprocess.CompletedProcess[bytes]:
    """Runs a built check on its own: a sanitizer runtime preloaded for the interpreter stays
    out."""
    return subprocess.run(
        [str(binary)], check=False, capture_output=True, timeout=600, env={"PATH": "/usr/bin:/bin"}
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
