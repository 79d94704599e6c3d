"""The per-instruction-set block types of src/simd/, natively.

tests/native/simd_blocks_check.cpp runs every block operation of every level this processor
runs (load, store, splat, ==, <, |, &, any, bits, first and last lane) against byte-by-byte
definitions, as the module is built and with only the portable blocks.
"""

from __future__ import annotations

import pytest
from native_checks import build_or_skip, passed_checks, run_check


@pytest.mark.parametrize("variant", ["", "_portable"], ids=["as-built", "portable-only"])
def test_blocks_match_bytewise_definitions(variant):
    binary = build_or_skip(f"simd_blocks_check{variant}")
    completed = run_check(binary)
    output = completed.stdout.decode()
    assert passed_checks(completed, "simd blocks") > 300_000
    assert "checking portable" in output
