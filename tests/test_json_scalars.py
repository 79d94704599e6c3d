"""The text of single strings, integers and floats written by json_dumps."""

from __future__ import annotations

import locale
import math
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support.float_reference import LARGEST_ACCEPTED, float_from_bits
from support.json_reference import reference_dumps, stdlib_dumps
from support.limits import ESCAPE_SLICE, native_constant
from support.messages import FLOAT_OUT_OF_RANGE, INT_OUT_OF_RANGE

from quoril_accel import json_dumps


def escaped(char: str) -> str:
    """What json_dumps writes for one character inside a string, from the escape table."""
    named = {
        "\b": "\\b",
        "\t": "\\t",
        "\n": "\\n",
        "\f": "\\f",
        "\r": "\\r",
        '"': '\\"',
        "\\": "\\\\",
    }
    if char in named:
        return named[char]
    if ord(char) < 0x20:
        return f"\\u{ord(char):04x}"
    return char


def expected_string(text: str) -> str:
    return '"' + "".join(escaped(char) for char in text) + '"'


class TestStringEscapes:
    @pytest.mark.parametrize(
        ("text", "written"),
        [
            pytest.param("", '""', id="empty"),
            pytest.param("\x00", '"\\u0000"', id="nul"),
            pytest.param("a\x00b", '"a\\u0000b"', id="nul-inside"),
            pytest.param("\x01\x1f\x0b", '"\\u0001\\u001f\\u000b"', id="controls-lowercase-hex"),
            pytest.param("\x08\t\n\x0c\r", '"\\b\\t\\n\\f\\r"', id="named-controls"),
            pytest.param('"\\', '"\\"\\\\"', id="quote-backslash"),
            pytest.param("/\x7f", '"/\x7f"', id="solidus-delete-unescaped"),
            pytest.param("\u00e9", '"\u00e9"', id="two-byte"),
            pytest.param("\u2028\u2029", '"\u2028\u2029"', id="line-separators-unescaped"),
            pytest.param("\U0001f600", '"\U0001f600"', id="astral-not-surrogate-pair"),
            pytest.param("\ufeff\ufffe\uffff", '"\ufeff\ufffe\uffff"', id="bom-nonchars"),
            pytest.param("\U0010ffff", '"\U0010ffff"', id="largest-code-point"),
            pytest.param(
                "\x1a\x1b\x1c\x1d\x1e", '"\\u001a\\u001b\\u001c\\u001d\\u001e"', id="hex-letters"
            ),
        ],
    )
    def test_text(self, text, written):
        assert json_dumps(text) == written
        assert stdlib_dumps(text) == written

    def test_utf8_bytes(self):
        assert json_dumps("\u00e9").encode() == b'"\xc3\xa9"'
        assert json_dumps("\u2028").encode() == b'"\xe2\x80\xa8"'
        assert json_dumps("\U0001f600").encode() == b'"\xf0\x9f\x98\x80"'

    @pytest.mark.parametrize("code_point", range(0x80), ids=lambda c: f"U+{c:04X}")
    def test_every_ascii_character(self, code_point):
        char = chr(code_point)
        assert json_dumps(char) == expected_string(char)
        assert json_dumps("ab" + char + "cd") == stdlib_dumps("ab" + char + "cd")
        assert (
            json_dumps({char: char})
            == "{" + expected_string(char) + ":" + expected_string(char) + "}"
        )

    def test_every_code_point_in_one_string(self):
        text = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
        assert json_dumps(text) == stdlib_dumps(text)
        assert json_dumps(text) == expected_string(text)

    def test_all_controls_long(self):
        text = "".join(chr(c) for c in range(0x20)) * 40_000
        assert json_dumps(text) == stdlib_dumps(text)


# Characters put into strings at each position: escapes of every shape, and plain characters
# of one to four UTF-8 bytes so that blocks end inside a multi-byte sequence.
SPECIALS = [
    '"',
    "\\",
    "\n",
    "\x00",
    "\x1f",
    "\x0b",
    "\x7f",
    "/",
    " ",
    "\u00e9",
    "\u2028",
    "\U0001f600",
]
BLOCK_LENGTHS = [*range(18), 31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129]


class TestStringBlocks:
    @pytest.mark.parametrize("length", BLOCK_LENGTHS)
    @pytest.mark.parametrize(
        "base", ["a", "\u00e9", "\u4e2d"], ids=["ascii", "two-byte", "three-byte"]
    )
    def test_one_special_at_every_position(self, length, base):
        for special in SPECIALS:
            for position in range(length):
                text = base * position + special + base * (length - position - 1)
                assert json_dumps(text) == stdlib_dumps(text), (special, position)

    @pytest.mark.parametrize("length", BLOCK_LENGTHS)
    def test_two_specials_at_every_pair_of_positions(self, length):
        for first in range(length):
            for second in range(first + 1, length):
                chars = ["x"] * length
                chars[first] = "\n"
                chars[second] = '"'
                text = "".join(chars)
                assert json_dumps(text) == stdlib_dumps(text), (first, second)

    @pytest.mark.parametrize("length", BLOCK_LENGTHS)
    @pytest.mark.parametrize("special", ["\\", "\x01", "\t"], ids=ascii)
    def test_only_specials(self, length, special):
        text = special * length
        assert json_dumps(text) == expected_string(text)

    @pytest.mark.parametrize("length", BLOCK_LENGTHS)
    def test_plain(self, length):
        text = (
            "".join(chr(0x20 + (i * 7) % 0x5F) for i in range(length))
            .replace('"', "'")
            .replace("\\", "/")
        )
        assert json_dumps(text) == '"' + text + '"'

    def test_random_mixtures(self):
        rng = random.Random(20240517)
        alphabet = ["a", "b", "\u00e9", "\u4e2d", "\U0001f600", *SPECIALS]
        for _ in range(3000):
            text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 140)))
            assert json_dumps([text, {text: text}]) == stdlib_dumps([text, {text: text}])


SLICE = ESCAPE_SLICE


class TestLongStrings:
    """Long texts are escaped in slices of ESCAPE_SLICE bytes; the results must join
    seamlessly."""

    @pytest.mark.parametrize(
        "length",
        [SLICE - 1, SLICE, SLICE + 1, 2 * SLICE - 1, 2 * SLICE, 2 * SLICE + 1, 5 * SLICE + 3],
    )
    def test_escapes_around_slice_ends(self, length):
        chars = ["a"] * length
        for boundary in range(SLICE, length + 1, SLICE):
            for offset in (-2, -1, 0, 1):
                if 0 <= boundary + offset < length:
                    chars[boundary + offset] = '"\n'[offset % 2]
        text = "".join(chars)
        assert json_dumps(text) == stdlib_dumps(text)

    @pytest.mark.parametrize("shift", range(4))
    @pytest.mark.parametrize("char", ["\u00e9", "\u4e2d", "\U0001f600"], ids=ascii)
    def test_multibyte_across_slice_end(self, char, shift):
        # The slices count bytes, so a character may be split between two of them.
        text = "a" * (SLICE - shift) + char * 3 + "\x01" + "b" * 100
        assert json_dumps(text) == stdlib_dumps(text)

    def test_all_escapes_several_slices(self):
        text = "\x00" * (3 * SLICE + 5)
        assert json_dumps(text) == '"' + "\\u0000" * (3 * SLICE + 5) + '"'

    def test_large_plain(self):
        text = "\u4e2d\u00e9x" * 1_000_000
        assert json_dumps({"k": text}) == '{"k":"' + text + '"}'


class TestIntegers:
    @pytest.mark.parametrize(
        "value",
        [
            v
            for k in range(19)
            for v in (10**k - 1, 10**k, 10**k + 1, -(10**k), -(10**k) + 1, -(10**k) - 1)
        ]
        + [2**63 - 1, -(2**63), -(2**63) + 1, 2**62, -(2**62)],
    )
    def test_every_length(self, value):
        assert json_dumps(value) == str(value)

    def test_random_batch(self):
        rng = random.Random(7)
        values = [rng.randint(-(2**63), 2**63 - 1) for _ in range(100_000)]
        values += [
            rng.randint(-(10 ** rng.randint(0, 18)), 10 ** rng.randint(0, 18))
            for _ in range(100_000)
        ]
        assert json_dumps(values) == "[" + ",".join(map(str, values)) + "]"

    def test_shared_small_ints_and_their_neighbours(self):
        # The interpreter's shared small-int objects are written from their addresses; the
        # values around them, and int subclasses of the same values, through the interpreter.
        values = list(range(-300, 301))
        subclass = type("Count", (int,), {})
        assert json_dumps(values) == "[" + ",".join(map(str, values)) + "]"
        assert json_dumps([subclass(v) for v in values]) == json_dumps(values)
        assert json_dumps({str(v): v for v in values}) == stdlib_dumps({str(v): v for v in values})


# From this many elements on, a list that starts with an int is written by the loop for ints.
LONG_LIST = 2 * native_constant("json/encoder_walk.hpp", "kBlock")
INT64 = st.integers(min_value=-(2**63), max_value=2**63 - 1)
# Ints of every digit count and both signs, each count about as likely as the others.
INT_OF_ANY_LENGTH = st.integers(min_value=0, max_value=19).flatmap(
    lambda k: st.integers(min_value=-min(10**k, 2**63), max_value=min(10**k, 2**63 - 1))
)


def digit_count_range(count: int) -> tuple[int, int]:
    """The smallest and the largest magnitude of `count` digits that a signed 64-bit int has."""
    return (0 if count == 1 else 10 ** (count - 1)), min(10**count - 1, 2**63)


@st.composite
def runs_of_digit_counts(draw) -> list[int]:
    """Runs of ints of one digit count each, of either sign or both, of any length."""
    values: list[int] = []
    for _ in range(draw(st.integers(min_value=1, max_value=6))):
        low, high = digit_count_range(draw(st.integers(min_value=1, max_value=19)))
        signs = draw(st.sampled_from(["+", "-", "+-"]))
        for _ in range(draw(st.integers(min_value=1, max_value=2 * LONG_LIST))):
            magnitude = draw(st.integers(min_value=low, max_value=high))
            negative = signs == "-" or (signs == "+-" and draw(st.booleans()))
            values.append(-magnitude if negative else min(magnitude, 2**63 - 1))
    return values


class TestIntegerRuns:
    """Lists of ints, written by the loop that writes a run of ints, whose writer changes with
    how the digit counts of neighbouring ints compare: a run of one count has a loop of its own
    once a few ints in a row have that count."""

    @given(INT64)
    @settings(max_examples=1000)
    def test_single_int_anywhere_in_range(self, value):
        assert json_dumps(value) == str(value)

    @given(st.lists(INT_OF_ANY_LENGTH | INT64, min_size=LONG_LIST - 2, max_size=3 * LONG_LIST))
    @settings(max_examples=400)
    def test_lists_of_mixed_lengths(self, values):
        assert json_dumps(values) == stdlib_dumps(values)

    @given(runs_of_digit_counts())
    @settings(max_examples=400)
    def test_runs_of_digit_counts(self, values):
        values = [*values, *values] if len(values) <= LONG_LIST else values
        assert json_dumps(values) == stdlib_dumps(values)

    @pytest.mark.parametrize("count", range(1, 20))
    @pytest.mark.parametrize("sign", [1, -1], ids=["positive", "negative"])
    def test_edges_inside_a_run(self, count, sign):
        # A run of one count, then the edges of that count and of its neighbours, the shared
        # small ints, -1 and other kinds among them, each followed by the run again, and the
        # run across the ends of the blocks the list is written in.
        subclass = type("Count", (int,), {})
        low, high = digit_count_range(count)
        run = [sign * min(v, 2**63 - 1 if sign > 0 else 2**63) for v in (low, high, low, high)]
        edges = [
            sign * low,
            sign * min(high, 2**63 - 1),
            sign * max(low - 1, 0),
            sign * (high + 1) if high + 1 < 2**63 else 0,
            -sign * low,
            0,
            9,
            -9,
            10,
            -10,
            99,
            -99,
            100,
            -100,
            255,
            256,
            257,
            -5,
            -6,
            -1,
            999,
            1000,
            9999,
            10000,
            2**31 - 1,
            2**31,
            -(2**31),
            -(2**31) - 1,
            2**63 - 1,
            -(2**63),
            -(2**63) + 1,
            -9 * 10**18,
            True,
            False,
            None,
            1.5,
            "x",
            [],
            subclass(sign * low),
            subclass(-1),
        ]
        values = [*run * 2]
        for edge in edges:
            values += [edge, *run]
        values += run * (2 * LONG_LIST)
        plain = [int(v) if type(v) is subclass else v for v in values]
        assert json_dumps(values) == stdlib_dumps(plain)

    @pytest.mark.parametrize("count", [1, 3, 4, 12, 19])
    @pytest.mark.parametrize("outside", [2**63, -(2**63) - 1, 2**100])
    def test_out_of_range_inside_a_run(self, count, outside):
        low, _ = digit_count_range(count)
        values = [low + 7 * (count > 1)] * (3 * LONG_LIST)
        values[2 * LONG_LIST + 3] = outside
        with pytest.raises(TypeError) as info:
            json_dumps(values)
        assert info.value.args == (INT_OUT_OF_RANGE,)

    @pytest.mark.parametrize("length", [LONG_LIST - 1, LONG_LIST, LONG_LIST + 1, LONG_LIST + 2])
    def test_every_pair_of_digit_counts(self, length):
        # Every count after every other, at the limits of each count, with both signs.
        edges = [0, 2**63 - 1, -(2**63)]
        for k in range(1, 19):
            edges += [10**k - 1, 10**k, -(10**k) + 1, -(10**k)]
        values = [a for a in edges for b in edges for a in (a, b)]
        for start in range(0, len(values), length):
            chunk = values[start : start + length]
            assert json_dumps(chunk) == stdlib_dumps(chunk)

    @given(
        st.lists(
            INT64
            | st.booleans()
            | st.none()
            | st.floats(min_value=-1e15, max_value=1e15).filter(lambda x: abs(x) >= 1e-4 or x == 0)
            | st.text(max_size=4)
            | st.lists(INT64, max_size=3)
            | st.dictionaries(st.text(max_size=3), INT64, max_size=2),
            min_size=LONG_LIST,
            max_size=2 * LONG_LIST,
        )
    )
    @settings(max_examples=300)
    def test_other_elements_among_ints(self, values):
        values = [1, *values]
        assert json_dumps(values) == reference_dumps(values)

    def test_bools_and_subclasses_among_ints(self):
        subclass = type("Count", (int,), {})
        values = [7, True, False, subclass(12345), subclass(-(2**63)), 2**63 - 1] * LONG_LIST
        assert json_dumps(values) == stdlib_dumps(
            [int(v) if type(v) is subclass else v for v in values]
        )
        flags = [0] + [True, False] * LONG_LIST
        assert json_dumps(flags) == stdlib_dumps(flags)

    @pytest.mark.parametrize(
        "outside", [2**63, -(2**63) - 1, 2**64, -(2**100), type("Big", (int,), {})(2**63)]
    )
    @pytest.mark.parametrize("where", [1, LONG_LIST // 2, 2 * LONG_LIST])
    def test_out_of_range_refused_anywhere(self, outside, where):
        values = list(range(1000, 1000 + 2 * LONG_LIST + 1))
        values[where] = outside
        with pytest.raises(TypeError) as info:
            json_dumps(values)
        assert info.value.args == (INT_OUT_OF_RANGE,)

    def test_minus_one_read_through_the_interpreter(self):
        # -1 is also what the interpreter's reading returns for an int out of range.
        subclass = type("Count", (int,), {})
        values = [5] + [subclass(-1), -1, subclass(1)] * LONG_LIST
        assert json_dumps(values) == "[" + ",".join(str(int(v)) for v in values) + "]"


class TestFloatText:
    @pytest.mark.parametrize(
        ("value", "text"),
        [
            (0.0, "0.0"),
            (-0.0, "-0.0"),
            (1.0, "1.0"),
            (-7.0, "-7.0"),
            (100.0, "100.0"),
            (-2.5, "-2.5"),
            (0.1, "0.1"),
            (0.30000000000000004, "0.30000000000000004"),
            (1 / 3, "0.3333333333333333"),
            (123456.789, "123456.789"),
            (0.0001, "0.0001"),
            (-0.0001, "-0.0001"),
            (0.00012345678901234567, "0.00012345678901234567"),
            (1e15, "1000000000000000.0"),
            (9007199254740993.0, "9007199254740992.0"),
            (9999999999999998.0, "9999999999999998.0"),
            (-9999999999999998.0, "-9999999999999998.0"),
            (1 + 2**-17, "1.0000076293945313"),
            (-(2**50 + 0.25), "-1125899906842624.3"),
            (2**50 + 0.25, "1125899906842624.3"),
            (2**50 + 0.75, "1125899906842624.8"),
            (0.5, "0.5"),
            (2**-13, "0.0001220703125"),
            (0.001, "0.001"),
            (1.7976931348623157e15, "1797693134862315.8"),
            (4503599627370496.0, "4503599627370496.0"),
            (4503599627370495.5, "4503599627370495.5"),
            (0.1 + 0.2, "0.30000000000000004"),
            (5e-4, "0.0005"),
        ],
        ids=repr,
    )
    def test_text(self, value, text):
        assert json_dumps(value) == text
        assert json_dumps([value]) == f"[{text}]"

    @pytest.mark.parametrize(
        ("value", "repr_text", "text"),
        [
            (1 + 2**-17, "1.0000076293945312", "1.0000076293945313"),
            (2**50 + 0.25, "1125899906842624.2", "1125899906842624.3"),
            (2**50 + 0.75, "1125899906842624.8", "1125899906842624.8"),
            (2**51 + 0.5, "2251799813685248.5", "2251799813685248.5"),
        ],
        ids=repr,
    )
    def test_ties_take_the_larger_string(self, value, repr_text, text):
        assert repr(value) == repr_text
        assert json_dumps(value) == text
        assert float(text) == value

    @pytest.mark.parametrize(
        "value",
        [
            1e16,
            -1e16,
            1.0000000000000002e16,
            9.999999999999999e-05,
            -9.999999999999999e-05,
            5e-324,
            -5e-324,
            2.2250738585072014e-308,
            1e-5,
            1e300,
            -1.7976931348623157e308,
            1.7976931348623157e308,
            math.inf,
            -math.inf,
            math.nan,
            -math.nan,
            float_from_bits(0x7FF0000000000001),
            float_from_bits(0xFFF8000000000001),
            float_from_bits(0x7FFFFFFFFFFFFFFF),
        ],
        ids=repr,
    )
    def test_refused(self, value):
        with pytest.raises(TypeError) as info:
            json_dumps(value)
        assert info.value.args == (FLOAT_OUT_OF_RANGE,)
        with pytest.raises(TypeError) as info:
            json_dumps({"a": [1.5, value]})
        assert info.value.args == (FLOAT_OUT_OF_RANGE,)

    def test_limits_are_neighbours(self):
        assert math.nextafter(0.0001, 0.0) == 9.999999999999999e-05
        assert math.nextafter(1e16, 0.0) == LARGEST_ACCEPTED
        assert json_dumps([0.0001, LARGEST_ACCEPTED]) == "[0.0001,9999999999999998.0]"

    def test_minus_one_is_a_value(self):
        assert json_dumps(-1.0) == "-1.0"
        assert json_dumps(type("F", (float,), {})(-1.0)) == "-1.0"

    def test_independent_of_locale(self):
        previous = locale.setlocale(locale.LC_NUMERIC)
        for name in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"):
            try:
                locale.setlocale(locale.LC_NUMERIC, name)
            except locale.Error:
                continue
            try:
                assert locale.localeconv()["decimal_point"] == ","
                assert json_dumps([2.5, 0.0001, 1e15]) == "[2.5,0.0001,1000000000000000.0]"
            finally:
                locale.setlocale(locale.LC_NUMERIC, previous)
            return
        pytest.skip("no locale with a decimal comma installed")
