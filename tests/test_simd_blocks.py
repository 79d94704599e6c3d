"""The per-instruction-set block types of src/simd/, natively.

tests/native/simd_blocks_check.cpp runs every block operation of every level this processor
runs (load, store, splat, ==, <, |, any, bits, first and last lane) against byte-by-byte
definitions, as the module is built and with only the portable blocks.
"""

from __future__ import annotations

import pytest
from native_checks import COMPILER, REPO, compile_check, passed_checks, run_check

SOURCES = [
    REPO / "src" / "cpu_features.cpp",
    REPO / "tests" / "native" / "simd_blocks_check.cpp",
]


@pytest.mark.parametrize(
    "flags", [[], ["-DQUORIL_SIMD_PORTABLE_ONLY"]], ids=["as-built", "portable-only"]
)
def test_blocks_match_bytewise_definitions(tmp_path, flags):
    if COMPILER is None:
        pytest.skip("no C++ compiler")
    binary = tmp_path / "simd_blocks_check"
    compile_check(SOURCES, binary, flags)
    completed = run_check(binary)
    output = completed.stdout.decode()
    assert passed_checks(completed, "simd blocks") > 300_000
    assert "checking portable" in output
