"""The re-encodings of the JSON text into UTF-16 and Latin-1, and the route of a str, natively.

tests/native/result_text_check.cpp is built with src/json/result_text.cpp on its own and checks
both re-encodings against a character-by-character reference, on texts that end at the end of
their heap block (a read past them is caught where the checks run with a sanitizer), once as
the module is built and once with only the portable code.
"""

from __future__ import annotations

import pytest
from native_checks import build_or_skip, passed_checks, run_check


@pytest.mark.parametrize("variant", ["", "_portable"], ids=["as-built", "portable-only"])
def test_reencodings_match_the_reference(variant):
    binary = build_or_skip(f"result_text_check{variant}")
    completed = run_check(binary)
    assert passed_checks(completed, "result text") > 400_000


def test_str_route_table():
    # How a str reaches the result (src/json/str_route.hpp), as a table of machines, strs and
    # texts with the plan each must get, and rules that hold over a sweep of all of them
    # (tests/native/str_route_check.cpp).
    completed = run_check(build_or_skip("str_route_check"))
    assert passed_checks(completed, "str route") > 40_000
