"""The JSON string writer and its escape kernels, natively.

tests/native/string_writer_check.cpp compiles src/json/string_writer.cpp on its own and checks
the writer and every escape kernel this processor runs (each called directly) against a
byte-by-byte reference, with texts that end right before an unreadable page: short strings are
read in whole blocks, which must never reach past the page of the text. It runs with a
sanitizer when the compiler has one, once as the module is built and once with only the
portable blocks, whose paths the module takes on machines without a vector unit.
"""

from __future__ import annotations

import pytest
from native_checks import COMPILER, REPO, compile_check, passed_checks, run_check

SOURCES = [
    REPO / "src" / "cpu_features.cpp",
    REPO / "src" / "json" / "string_writer.cpp",
    REPO / "tests" / "native" / "string_writer_check.cpp",
]


@pytest.mark.parametrize(
    "flags", [[], ["-DQUORIL_SIMD_PORTABLE_ONLY"]], ids=["as-built", "portable-only"]
)
def test_writer_and_kernels_match_the_reference(tmp_path, flags):
    if COMPILER is None:
        pytest.skip("no C++ compiler")
    binary = tmp_path / "string_writer_check"
    compile_check(SOURCES, binary, flags)
    completed = run_check(binary)
    output = completed.stdout.decode()
    assert passed_checks(completed, "string writer") > 1_000_000
    assert "checking escape kernel portable" in output
    if flags:
        assert "best kernel here: portable" in output
