"""The JSON string writer and its escape kernels, natively.

tests/native/string_writer_check.cpp is built with src/json/string_writer.cpp on its own and
checks the writer and every escape kernel this processor runs (each called directly) against a
byte-by-byte reference, with texts that end right before an unreadable page: short strings are
read in whole blocks, which must never reach past the page of the text. It runs with a
sanitizer when the compiler has one, once as the module is built and once with only the
portable blocks, whose paths the module takes on machines without a vector unit.
"""

from __future__ import annotations

import pytest
from native_checks import build_or_skip, passed_checks, run_check


@pytest.mark.parametrize("variant", ["", "_portable"], ids=["as-built", "portable-only"])
def test_writer_and_kernels_match_the_reference(variant):
    binary = build_or_skip(f"string_writer_check{variant}")
    completed = run_check(binary)
    output = completed.stdout.decode()
    assert passed_checks(completed, "string writer") > 1_000_000
    assert "checking escape kernel portable" in output
    if variant:
        assert "best kernel here: portable" in output
