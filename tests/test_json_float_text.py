"""The float text writer natively, against Dragonbox.

tests/native/float_text_check.cpp is built with src/json/float_text.hpp on its own and compares the
text it writes for several million non-integral doubles with Dragonbox's shortest digits (ties away
from zero, that is to the larger digit string, trailing zeros removed): uniformly random bit
patterns over the accepted range, dyadic values whose exact decimal is one digit longer than the
shortest (the ties), short decimals and their neighbours, and the neighbours of powers of two and
ten and of the range's ends. It also checks the portable forms of the 128-bit product and of the
digit text against the ones this processor uses and, where the processor has AVX-512 IFMA, the IFMA
form of the writer on every double and its digits for every eight-digit half. Dragonbox is a test
oracle only: where it is not installed the check is skipped, and the exact Fraction reference
(test_json_floats) still runs.
"""

from __future__ import annotations

import pytest
from native_checks import build_or_skip, passed_checks, run_check


@pytest.fixture(scope="module")
def float_text_run():
    binary = build_or_skip("float_text_check", "; `make test` installs Dragonbox")
    return run_check(binary)


def test_writer_matches_dragonbox(float_text_run):
    completed = float_text_run
    assert passed_checks(completed, "float text") > 5_000_000
    output = completed.stdout.decode()
    ties = int(output.split(" of them ties")[0].split()[-1])
    assert ties > 10_000, output


def test_ifma_digits_cover_every_eight_digit_half(float_text_run):
    output = float_text_run.stdout.decode()
    if "IFMA digits: skipped" in output:
        pytest.skip(output.split("IFMA digits: skipped, ")[1].splitlines()[0])
    line = next(line for line in output.splitlines() if line.startswith("IFMA digits"))
    assert line.split()[-4:] == ["100000000", "checked", "0", "failures"], line
