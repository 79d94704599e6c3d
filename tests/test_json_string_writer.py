"""The JSON string writer and its escape kernels, natively.

tests/native/string_writer_check.cpp compiles src/json/scalars.cpp on its own and checks the
writer and every escape kernel this processor has against a byte-by-byte reference, with texts
that end right before an unreadable page: short strings are read in whole blocks, which must
never reach past the page of the text. It runs with a sanitizer when the compiler has one.
"""

from __future__ import annotations

import glob

import pytest
from native_checks import COMPILER, REPO, compile_check, passed_checks, run_check

SOURCES = [
    REPO / "src" / "json" / "scalars.cpp",
    REPO / "tests" / "native" / "string_writer_check.cpp",
]


def test_writer_and_kernels_match_the_reference(tmp_path):
    if COMPILER is None:
        pytest.skip("no C++ compiler")
    dragonbox = sorted(glob.glob("/usr/include/dragonbox-*"))
    if not dragonbox:
        pytest.skip("dragonbox headers not installed")
    binary = tmp_path / "string_writer_check"
    compile_check(SOURCES, binary, [f"-I{dragonbox[-1]}"])
    completed = run_check(binary)
    assert passed_checks(completed, "string writer") > 100_000
