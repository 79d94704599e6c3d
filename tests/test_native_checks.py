"""The stand-alone native checks of tests/native, one row each of the table in
tests/native_checks.py, built as the module builds the cores and with the portable kernels only.

What each checks (see the opening comment of its source):

- simd_blocks_check: every block operation of src/simd/ of every level this processor runs
  (load, store, splat, ==, <, |, &, any, bits, first and last lane) against byte-by-byte
  definitions.
- string_writer_check: the JSON string writer and every escape kernel this processor runs
  against a byte-by-byte reference, on texts that end right before an unreadable page (short
  strings are read in whole blocks, which must never reach past the page of the text).
- result_text_check: the re-encodings of the JSON text into Latin-1, UTF-16 and code points
  against a character-by-character reference, on texts that end at the end of their heap block.
- str_route_check: how a str reaches the result (src/json/str_route.hpp), as a table of
  machines, strs and texts with the plan each must get, and rules that hold over a sweep of all
  of them.
- float_text_check: the float text writer against Dragonbox's shortest digits (ties to the larger
  digit string) on several million non-integral doubles: random bit patterns over the accepted
  range, the ties, short decimals and their neighbours, the neighbours of powers of two and ten
  and of the range's ends; the portable forms of the 128-bit product and of the digit text
  against the ones this processor uses; where the processor has AVX-512 IFMA, the IFMA form on
  every double and its digits for every eight-digit half. Dragonbox is a test oracle only:
  where it is not installed the check is skipped, and the exact Fraction reference
  (test_json_floats) still runs.
- search_kernels_check, blank_line_check: the multipart search and blank-line kernels against
  each other and a naive search (their own assertions: tests/test_multipart_search_kernels.py,
  tests/test_multipart_blank_line.py, which reuse the same runs).
"""

from __future__ import annotations

import pytest
from native_checks import CHECKS, VARIANTS, build_or_skip, run_check

FLOAT_TEXT = next(check for check in CHECKS if check.name == "float_text_check")


def check_run(check, variant: str = ""):
    return run_check(build_or_skip(check.target(variant), check.hint))


@pytest.mark.parametrize("variant", VARIANTS, ids=["as-built", "portable-only"])
@pytest.mark.parametrize("check", CHECKS, ids=[check.name for check in CHECKS])
def test_check_passes(check, variant):
    check.verify(check_run(check, variant), variant, "full")


class TestFloatText:
    def test_ties_are_among_the_doubles_checked(self):
        output = check_run(FLOAT_TEXT).stdout.decode()
        ties = int(output.split(" of them ties")[0].split()[-1])
        assert ties > 10_000, output

    def test_ifma_digits_cover_every_eight_digit_half(self):
        output = check_run(FLOAT_TEXT).stdout.decode()
        if "IFMA digits: skipped" in output:
            pytest.skip(output.split("IFMA digits: skipped, ")[1].splitlines()[0])
        line = next(line for line in output.splitlines() if line.startswith("IFMA digits"))
        assert line.split()[-4:] == ["100000000", "checked", "0", "failures"], line
