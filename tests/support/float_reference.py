"""Exact reference for the float text of json_dumps, written with Python integers and fractions.

``exact_float_text`` finds the shortest digit strings that read back to the double from first
principles (no ``repr``): of those, the nearest one, and on an exact tie between two, the larger.
``fast_float_text`` gives the same text from ``repr`` plus an exact tie check, fast enough for
samples of millions of doubles; the tests check the two against each other.
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction

SIGN_BIT = 1 << 63
LARGEST_FINITE_BITS = 0x7FEFFFFFFFFFFFFF
UPPER_LIMIT = 1e16
LOWER_LIMIT = 0.0001
LOWER_LIMIT_BITS = 0x3F1A36E2EB1C432D
UPPER_LIMIT_BITS = 0x4341C37937E08000
LARGEST_ACCEPTED = 9999999999999998.0


def float_bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def float_from_bits(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def accepted(x: float) -> bool:
    """Whether json_dumps writes the double (rather than refusing it)."""
    magnitude_bits = float_bits(x) & ~SIGN_BIT
    if magnitude_bits > LARGEST_FINITE_BITS:
        return False
    magnitude = abs(x)
    if magnitude >= UPPER_LIMIT:
        return False
    if magnitude == 0.0:
        return True
    return magnitude >= LOWER_LIMIT


def _decompose(x: float) -> tuple[int, int, bool]:
    """(m, e, lower_gap_halved) with x == m * 2**e for a positive finite double."""
    bits = float_bits(x)
    biased = (bits >> 52) & 0x7FF
    fraction = bits & ((1 << 52) - 1)
    if biased == 0:
        return fraction, -1074, False
    # At a power of two the next double below is twice as near as the next one above.
    return fraction | (1 << 52), biased - 1075, fraction == 0 and biased > 1


def _decimal_exponent(value: Fraction) -> int:
    """floor(log10(value)) for a positive fraction, exactly."""
    k = math.floor(math.log10(value.numerator) - math.log10(value.denominator))
    while Fraction(10) ** k > value:
        k -= 1
    while Fraction(10) ** (k + 1) <= value:
        k += 1
    return k


def _ceil(q: Fraction) -> int:
    return -((-q.numerator) // q.denominator)


def _floor(q: Fraction) -> int:
    return q.numerator // q.denominator


def shortest_candidates(x: float) -> tuple[list[int], int]:
    """All digit strings of the shortest length that read back to the positive double x.

    Gives (candidates, p): each candidate c stands for the decimal c * 10**p. Reading back is
    round-to-nearest with ties to even, so the ends of the rounding interval count only when the
    significand is even.
    """
    m, e, halved = _decompose(x)
    value = Fraction(m) * Fraction(2) ** e
    half_ulp = Fraction(2) ** (e - 1)
    low = value - (half_ulp / 2 if halved else half_ulp)
    high = value + half_ulp
    inclusive = m % 2 == 0
    k = _decimal_exponent(value)

    def in_interval(n: int) -> tuple[int, int, int]:
        p = k - n + 1
        unit = Fraction(10) ** p
        lo_q, hi_q = low / unit, high / unit
        c_lo, c_hi = _ceil(lo_q), _floor(hi_q)
        if not inclusive:
            if lo_q.denominator == 1:
                c_lo += 1
            if hi_q.denominator == 1:
                c_hi -= 1
        return c_lo, c_hi, p

    # Having a candidate of n significant digits is monotone in n: binary search the least n.
    lo_n, hi_n = 1, 17
    while lo_n < hi_n:
        mid = (lo_n + hi_n) // 2
        c_lo, c_hi, _ = in_interval(mid)
        if c_lo <= c_hi:
            hi_n = mid
        else:
            lo_n = mid + 1
    c_lo, c_hi, p = in_interval(lo_n)
    assert c_lo <= c_hi, x
    return list(range(c_lo, c_hi + 1)), p


def _choose(candidates: list[int], p: int, x: float) -> int:
    """The candidate nearest to x; of two equally near, the larger."""
    value = Fraction(x)
    unit = Fraction(10) ** p
    return min(candidates, key=lambda c: (abs(c * unit - value), -c))


def is_tie(x: float) -> bool:
    """Whether two shortest digit strings of |x| are equally near to it."""
    x = abs(x)
    if x == 0.0 or x == math.trunc(x):
        return False
    candidates, p = shortest_candidates(x)
    value = Fraction(x)
    unit = Fraction(10) ** p
    distances = sorted(abs(c * unit - value) for c in candidates)
    return len(distances) >= 2 and distances[0] == distances[1]


def _place(c: int, p: int) -> str:
    """Positional text of c * 10**p (c > 0, not integral), as 0.d1...dn x 10^point is placed."""
    digits = str(c)
    stripped = digits.rstrip("0")
    p += len(digits) - len(stripped)
    digits = stripped
    point = p + len(digits)
    if point <= 0:
        return "0." + "0" * (-point) + digits
    assert point < len(digits), (c, p)
    return digits[:point] + "." + digits[point:]


def exact_float_text(x: float) -> str:
    """The text json_dumps writes for an accepted double, computed from first principles."""
    assert accepted(x), x
    sign = "-" if float_bits(x) & SIGN_BIT else ""
    magnitude = abs(x)
    if magnitude == math.trunc(magnitude):
        return sign + str(int(magnitude)) + ".0"
    candidates, p = shortest_candidates(magnitude)
    return sign + _place(_choose(candidates, p, magnitude), p)


def fast_float_text(x: float) -> str:
    """Same as exact_float_text, from repr: repr differs only on a tie, where it takes the even
    digit. A tie needs the exact value to end in a 5 one place after repr's last digit, that is,
    a denominator of exactly 2**(f + 1) for f fractional digits in repr; then the larger of the
    two strings is taken if it also reads back."""
    text = repr(x)
    numerator, denominator = x.as_integer_ratio()
    if denominator == 1:
        return text
    fraction_digits = len(text) - text.index(".") - 1
    if denominator != 1 << (fraction_digits + 1):
        return text
    magnitude_numerator = abs(numerator)
    scale = 10**fraction_digits
    larger = -((-magnitude_numerator * scale) // denominator)
    digits = str(larger).rjust(fraction_digits + 1, "0")
    candidate = digits[:-fraction_digits] + "." + digits[-fraction_digits:]
    if float(candidate) != abs(x):
        return text
    return ("-" if numerator < 0 else "") + candidate
