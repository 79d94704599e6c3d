"""The JSON string writer and its escape kernels, natively.

tests/native/string_writer_check.cpp compiles src/json/scalars.cpp on its own and checks the
writer and every escape kernel this processor has against a byte-by-byte reference, with texts
that end right before an unreadable page: short strings are read in whole blocks, which must
never reach past the page of the text. It runs with a sanitizer when the compiler has one.
"""

from __future__ import annotations

import glob
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SOURCES = [
    REPO / "src" / "json" / "scalars.cpp",
    REPO / "tests" / "native" / "string_writer_check.cpp",
]
COMPILER = shutil.which("g++") or shutil.which("clang++")
SANITIZE = [
    "-fsanitize=address,undefined",
    "-fno-sanitize-recover=undefined",
    "-fno-omit-frame-pointer",
]


def compile_check(output: Path) -> None:
    """Builds the check, with the sanitizers when the compiler has them."""
    dragonbox = sorted(glob.glob("/usr/include/dragonbox-*"))
    base = [COMPILER, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Werror", f"-I{REPO / 'src'}"]
    base += [f"-I{path}" for path in dragonbox[-1:]]
    base += [str(source) for source in SOURCES] + ["-o", str(output)]
    sanitized = subprocess.run(
        base[:1] + SANITIZE + base[1:], check=False, capture_output=True, timeout=300
    )
    if sanitized.returncode == 0:
        return
    plain = subprocess.run(base, check=False, capture_output=True, timeout=300)
    assert plain.returncode == 0, plain.stderr.decode(errors="replace")


def test_writer_and_kernels_match_the_reference(tmp_path):
    if COMPILER is None:
        pytest.skip("no C++ compiler")
    if not glob.glob("/usr/include/dragonbox-*"):
        pytest.skip("dragonbox headers not installed")
    binary = tmp_path / "string_writer_check"
    compile_check(binary)
    # The check runs on its own: a sanitizer runtime preloaded for the interpreter stays out.
    completed = subprocess.run(
        [str(binary)], check=False, capture_output=True, timeout=600, env={"PATH": "/usr/bin:/bin"}
    )
    output = completed.stdout.decode()
    assert completed.returncode == 0, output + completed.stderr.decode(errors="replace")
    match = re.search(r"string writer: (\d+) checks, (\d+) failures", output)
    assert match is not None, output
    assert int(match.group(1)) > 100_000
    assert match.group(2) == "0"
