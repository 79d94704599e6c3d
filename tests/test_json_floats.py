"""Float text over large samples of doubles, against the exact reference in
support.float_reference."""

from __future__ import annotations

import array
import functools
import math
import random

import pytest
from support.float_reference import (
    LARGEST_ACCEPTED,
    LOWER_LIMIT,
    accepted,
    exact_float_text,
    fast_float_text,
    float_bits,
    float_from_bits,
    is_tie,
)
from support.messages import FLOAT_OUT_OF_RANGE

from quoril_accel import json_dumps

# Biased binary exponents that hold accepted nonzero magnitudes: 2**-14 up to 2**53.
LOW_EXPONENT = (float_bits(LOWER_LIMIT) >> 52) & 0x7FF
HIGH_EXPONENT = (float_bits(LARGEST_ACCEPTED) >> 52) & 0x7FF


def doubles_from_bits(bits: list[int]) -> list[float]:
    return array.array("d", array.array("Q", bits).tobytes()).tolist()


def random_accepted_bits(rng: random.Random, count: int) -> list[float]:
    """Uniform random sign and significand bits, with an exponent that can be accepted."""
    mantissas = array.array("Q", rng.randbytes(8 * count))
    values = doubles_from_bits(
        [
            (m & 0x800FFFFFFFFFFFFF) | (rng.randint(LOW_EXPONENT, HIGH_EXPONENT) << 52)
            for m in mantissas
        ]
    )
    return [x for x in values if accepted(x)]


def neighbours(x: float, count: int) -> list[float]:
    """x and `count` doubles on either side of it."""
    below, above, values = x, x, [x]
    for _ in range(count):
        below = math.nextafter(below, -math.inf)
        above = math.nextafter(above, math.inf)
        values += [below, above]
    return values


@functools.cache
def sample(name: str) -> list[float]:
    rng = random.Random(f"float-sample-{name}")
    if name == "random-bits":
        return random_accepted_bits(rng, 450_000)
    if name == "integral":
        values = [float(rng.randrange(0, 10**16)) for _ in range(60_000)]
        values += [float(rng.randrange(0, 10 ** rng.randint(1, 16))) for _ in range(60_000)]
        values += [float(2**k + d) for k in range(54) for d in range(-3, 4)]
        return [v * rng.choice((1, -1)) for v in values if accepted(v)]
    if name == "dyadic":
        # Few fractional bits: the exact value then ends soon after the shortest digits, which
        # is where two shortest strings can be equally near.
        values = []
        for _ in range(200_000):
            k = rng.randint(1, 24)
            m = rng.randrange(1, 2 ** rng.randint(1, 53))
            values.append(math.ldexp(m, -k))
        return [v for v in values if accepted(v)]
    if name == "short-decimals":
        values = []
        for _ in range(150_000):
            digits = rng.randint(1, 17)
            point = rng.randint(-4, 16)
            values.append(
                float(f"{rng.randrange(10 ** (digits - 1), 10**digits)}e{point - digits}")
            )
        return [v for v in values if accepted(v)]
    if name == "near-powers":
        values = []
        for k in range(-4, 16):
            values += neighbours(10.0**k, 1000)
            values += neighbours(float(f"1e{k}") * 5, 200)
        for k in range(-14, 54):
            values += neighbours(math.ldexp(1.0, k), 1000)
        return [v for v in values if accepted(v)]
    if name == "limits":
        values = neighbours(LOWER_LIMIT, 50_000) + neighbours(LARGEST_ACCEPTED, 50_000)
        return [v for v in values if accepted(v)] + [-v for v in values if accepted(v)]
    raise ValueError(name)


SAMPLES = ["random-bits", "integral", "dyadic", "short-decimals", "near-powers", "limits"]


def assert_texts(values: list[float], expected: list[str]) -> None:
    written = json_dumps(values)
    if written != "[" + ",".join(expected) + "]":
        texts = written[1:-1].split(",")
        for value, text, want in zip(values, texts, expected):
            assert text == want, f"{value!r} (bits {float_bits(value):#018x})"
        raise AssertionError("texts differ in length")


class TestReference:
    """The reference itself: it agrees with repr except on ties, and its fast form is exact."""

    @pytest.mark.parametrize("name", SAMPLES)
    def test_exact_against_repr(self, name):
        rng = random.Random(name)
        values = rng.sample(sample(name), 2500)
        ties = 0
        assert_texts(values, [exact_float_text(x) for x in values])
        for x in values:
            exact = exact_float_text(x)
            assert fast_float_text(x) == exact, x
            assert float(exact) == x, x
            if is_tie(x):
                ties += 1
                # repr takes the even one of the two equally near strings, the reference the
                # larger; they agree exactly when the larger ends in an even digit.
                assert int(repr(x)[-1]) % 2 == 0, x
                assert (exact == repr(x)) == (int(exact[-1]) % 2 == 0), x
            else:
                assert exact == repr(x), x
        if name == "dyadic":
            assert ties > 50

    @pytest.mark.parametrize(
        ("value", "tie"),
        [
            (1 + 2**-17, True),
            (2**50 + 0.25, True),
            (2**50 + 0.75, True),
            (0.1, False),
            (2**51 + 0.5, False),
            (0.0001, False),
            (1.5, False),
        ],
        ids=repr,
    )
    def test_tie_detection(self, value, tie):
        assert is_tie(value) is tie
        assert is_tie(-value) is tie

    def test_accepted_is_what_repr_writes_without_exponent(self):
        rng = random.Random("accepted")
        bits = list(array.array("Q", rng.randbytes(8 * 200_000)))
        bits += [float_bits(x) for x in neighbours(LOWER_LIMIT, 100) + neighbours(1e16, 100)]
        for x in doubles_from_bits(bits):
            assert accepted(x) == (math.isfinite(x) and "e" not in repr(x)), x


class TestAgainstReference:
    @pytest.mark.parametrize("name", SAMPLES)
    def test_batch(self, name):
        values = sample(name)
        assert_texts(values, [fast_float_text(x) for x in values])

    def test_sample_is_large(self):
        assert sum(len(sample(name)) for name in SAMPLES) >= 1_000_000

    def test_tie_candidates_against_exact_reference(self):
        # Values whose exact decimal ends in a 5 one place after repr's last digit: every tie is
        # among them. Here the exact reference is used directly, without repr.
        candidates = [x for x in sample("dyadic") if ends_in_five_after_repr(x)]
        values = random.Random("ties").sample(candidates, 4000)
        assert sum(map(is_tie, values[:400])) > 100
        assert_texts(values, [exact_float_text(x) for x in values])


def ends_in_five_after_repr(x: float) -> bool:
    text = repr(x)
    fraction_digits = len(text) - text.index(".") - 1
    return x.as_integer_ratio()[1] == 1 << (fraction_digits + 1)


class TestAcceptance:
    def test_random_bits_over_the_whole_range(self):
        rng = random.Random("whole-range")
        values = doubles_from_bits(list(array.array("Q", rng.randbytes(8 * 200_000))))
        values += neighbours(LOWER_LIMIT, 200) + neighbours(1e16, 200)
        values += [-v for v in neighbours(LOWER_LIMIT, 200) + neighbours(1e16, 200)]
        values += [math.inf, -math.inf, math.nan, 0.0, -0.0, 5e-324, -5e-324]
        good = []
        for x in values:
            if accepted(x):
                good.append(x)
            else:
                with pytest.raises(TypeError) as info:
                    json_dumps(x)
                assert info.value.args == (FLOAT_OUT_OF_RANGE,), x
        assert len(good) > 1000
        assert_texts(good, [fast_float_text(x) for x in good])

    @pytest.mark.parametrize(
        "bits",
        [0x7FF0000000000000, 0x7FF0000000000001, 0x7FF8000000000000, 0x7FFFFFFFFFFFFFFF],
        ids=hex,
    )
    def test_non_finite_patterns(self, bits):
        for pattern in (bits, bits | (1 << 63)):
            with pytest.raises(TypeError) as info:
                json_dumps([float_from_bits(pattern)])
            assert info.value.args == (FLOAT_OUT_OF_RANGE,)
