"""json_dumps against the standard library and a small reference walker, on generated values
and on real documents."""

from __future__ import annotations

import ctypes
import json
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support.float_reference import LARGEST_ACCEPTED, exact_float_text, fast_float_text
from support.json_reference import (
    INT64_MAX,
    INT64_MIN,
    reference_dumps,
    reference_refusal,
    stdlib_dumps,
)

from quoril_accel import json_dumps

# The interpreter's own call that makes a str's UTF-8 form and keeps it with the str.
UTF8_FORM = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
UTF8_FORM.restype = ctypes.c_void_p
UTF8_FORM.argtypes = [ctypes.py_object, ctypes.c_void_p]


def normalized(value):
    """What json.loads gives back for a value: tuples become lists."""
    if isinstance(value, (list, tuple)):
        return [normalized(item) for item in value]
    if isinstance(value, dict):
        return {key: normalized(item) for key, item in value.items()}
    return value


SPECIAL_CHARS = st.sampled_from(
    [
        '"',
        "\\",
        "\n",
        "\r",
        "\t",
        "\b",
        "\f",
        "\x00",
        "\x01",
        "\x1f",
        "\x7f",
        "/",
        "\u2028",
        "\U0001f600",
        "\u00e9",
    ]
)
CHARACTERS = st.characters(exclude_categories=("Cs",))
TEXT = st.text(st.one_of(CHARACTERS, SPECIAL_CHARS), max_size=80)
INTS = st.one_of(
    st.integers(INT64_MIN, INT64_MAX),
    st.integers(-1000, 1000),
    st.sampled_from([INT64_MIN, INT64_MAX, -1, 0]),
)
DYADIC = st.builds(
    lambda m, k, negative: math.ldexp(m, -k) * (-1 if negative else 1),
    st.integers(1, 2**53 - 1),
    st.integers(0, 60),
    st.booleans(),
).filter(lambda x: x == 0.0 or 0.0001 <= abs(x) < 1e16)
FLOATS = st.one_of(
    st.sampled_from([0.0, -0.0, 0.0001, -0.0001, LARGEST_ACCEPTED, -LARGEST_ACCEPTED]),
    st.floats(min_value=0.0001, max_value=LARGEST_ACCEPTED),
    st.floats(min_value=-LARGEST_ACCEPTED, max_value=-0.0001),
    DYADIC,
)
LEAVES = st.one_of(st.none(), st.booleans(), TEXT, INTS, FLOATS)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=8),
        st.lists(children, max_size=8).map(tuple),
        st.dictionaries(TEXT, children, max_size=8),
    )


VALUES = st.recursive(LEAVES, containers, max_leaves=60)


class TestGeneratedValues:
    @settings(max_examples=400)
    @given(VALUES)
    def test_matches_reference_with_exact_floats(self, value):
        # The reference walker is itself checked against the standard library (with repr)...
        assert reference_dumps(value, repr) == stdlib_dumps(value)
        # ...and json_dumps equals it with the exact float text, which differs only on ties.
        assert json_dumps(value) == reference_dumps(value, exact_float_text)

    @settings(max_examples=400)
    @given(VALUES)
    def test_parses_back_to_equal_structure(self, value):
        assert json.loads(json_dumps(value)) == normalized(value)

    @settings(max_examples=300)
    @given(st.lists(FLOATS, max_size=40))
    def test_float_lists(self, values):
        assert json_dumps(values) == "[" + ",".join(map(exact_float_text, values)) + "]"
        assert json.loads(json_dumps(values)) == values

    @settings(max_examples=500)
    @given(TEXT, TEXT)
    def test_strings_and_keys(self, key, text):
        assert json_dumps(text) == stdlib_dumps(text)
        assert json_dumps({key: text}) == stdlib_dumps({key: text})
        assert json.loads(json_dumps([key, text])) == [key, text]

    @settings(max_examples=300)
    @given(st.text(CHARACTERS, min_size=100, max_size=2000))
    def test_long_strings(self, text):
        assert json_dumps(text) == stdlib_dumps(text)

    # Text that switches often between ASCII and other characters is re-encoded into UTF-16,
    # Latin-1 or code points before the result is made of it.
    @settings(max_examples=200)
    @given(
        st.lists(
            st.text(
                st.one_of(
                    st.sampled_from('ab \n"\\'),
                    st.characters(max_codepoint=0xFF),
                    st.characters(max_codepoint=0xFFFF, exclude_categories=("Cs",)),
                    st.characters(min_codepoint=0x10000),
                ),
                min_size=1,
                max_size=30,
            ),
            min_size=1,
            max_size=300,
        )
    )
    def test_mixed_text(self, texts):
        assert json_dumps(texts) == stdlib_dumps(texts)

    # Long strings beyond ASCII go into the result as strs of their own, read in chunks of
    # thousands of characters; the text around them is cut at their places. A short text
    # repeated to the length reaches past the chunk edges at small cost.
    @settings(max_examples=200)
    @given(
        st.lists(
            st.one_of(
                TEXT,
                st.builds(
                    lambda unit, length: (unit * (length // len(unit) + 1))[:length],
                    st.text(st.one_of(CHARACTERS, SPECIAL_CHARS), min_size=1, max_size=12),
                    st.integers(250, 7000),
                ),
            ),
            max_size=6,
        )
    )
    def test_long_strings_among_other_text(self, texts):
        assert json_dumps(texts) == stdlib_dumps(texts)
        mapping = {str(i): text for i, text in enumerate(texts)}
        assert json_dumps(mapping) == stdlib_dumps(mapping)


class L(list):
    def __iter__(self):
        raise AssertionError("__iter__")

    def __len__(self):
        raise AssertionError("__len__")


class T(tuple):
    def __iter__(self):
        raise AssertionError("__iter__")


class D(dict):
    def items(self):
        raise AssertionError("items")

    def __iter__(self):
        raise AssertionError("__iter__")

    def keys(self):
        raise AssertionError("keys")


class S(str):
    def __str__(self):
        raise AssertionError("__str__")


class I(int):
    def __index__(self):
        raise AssertionError("__index__")


class F(float):
    def __float__(self):
        raise AssertionError("__float__")


def disguised(value, draw_bool):
    """The same value with some containers and scalars replaced by subclass instances."""
    if type(value) is list:
        items = [disguised(item, draw_bool) for item in value]
        return L(items) if draw_bool() else items
    if type(value) is tuple:
        items = tuple(disguised(item, draw_bool) for item in value)
        return T(items) if draw_bool() else items
    if type(value) is dict:
        items = {
            (S(key) if draw_bool() else key): disguised(item, draw_bool)
            for key, item in value.items()
        }
        return D(items) if draw_bool() else items
    if type(value) is str and draw_bool():
        return S(value)
    if type(value) is int and draw_bool():
        return I(value)
    if type(value) is float and draw_bool():
        return F(value)
    return value


class TestGeneratedSubclasses:
    @settings(max_examples=300)
    @given(VALUES, st.data())
    def test_subclasses_written_as_their_storage(self, value, data):
        wrapped = disguised(value, lambda: data.draw(st.booleans()))
        assert json_dumps(wrapped) == json_dumps(value)


BAD_LEAVES = st.sampled_from(
    [
        set(),
        b"bytes",
        object(),
        2**63,
        -(2**63) - 1,
        float("nan"),
        float("inf"),
        1e16,
        1e-5,
        {1: "int key"},
        {None: 1},
    ]
)
MIXED_VALUES = st.recursive(st.one_of(LEAVES, BAD_LEAVES), containers, max_leaves=40)


class TestGeneratedRefusals:
    @settings(max_examples=500)
    @given(MIXED_VALUES)
    def test_first_refusal_in_walk_order(self, value):
        expected = reference_refusal(value)
        if expected is None:
            assert json_dumps(value) == reference_dumps(value, exact_float_text)
        else:
            with pytest.raises(TypeError) as info:
                json_dumps(value)
            assert info.value.args == (expected,)


CORPORA = ["twitter", "citm_catalog", "canada", "github"]


class TestCorpora:
    @pytest.mark.parametrize("name", CORPORA)
    def test_matches_standard_library(self, bench_data, name):
        with open(bench_data / f"{name}.json", encoding="utf-8") as f:
            document = json.load(f)
        written = json_dumps(document)
        assert written == stdlib_dumps(document)
        assert written == reference_dumps(document, fast_float_text)
        assert json.loads(written) == document


def blns_lines(bench_data) -> list[str]:
    return (bench_data / "blns.txt").read_text(encoding="utf-8").split("\n")


class TestNaughtyStrings:
    def test_each_line_as_value_and_key(self, bench_data):
        for line in blns_lines(bench_data):
            assert json_dumps(line) == stdlib_dumps(line), ascii(line)
            assert json_dumps({line: [line]}) == stdlib_dumps({line: [line]}), ascii(line)

    def test_all_lines_together(self, bench_data):
        lines = blns_lines(bench_data)
        assert len(lines) > 500
        document = {
            "lines": lines,
            "joined": "\n".join(lines),
            "keys": {line: i for i, line in enumerate(lines)},
        }
        assert json_dumps(document) == stdlib_dumps(document)


class _Text(str):
    pass


def _shape_texts(
    alphabet: str, length: int, escape_every: int, count: int, escapes: str = '\n"\\\t\x01'
) -> list[str]:
    """`count` new strs of `length` characters of `alphabet` (cycled from a varying start),
    with one of `escapes` every `escape_every` characters."""
    texts = []
    for i in range(count):
        chars = [alphabet[(i + k) % len(alphabet)] for k in range(length)]
        if escape_every:
            for k in range(escape_every - 1, length, escape_every):
                chars[k] = escapes[(i + k) % len(escapes)]
        texts.append("".join(chars))
    return texts


# The worst shapes of bench/hostile_json.py's search (kept as bench rows too), at the lengths the
# route of a str turns on and around them.
WORST_SEARCH_SHAPES = {
    "mixed-widths-65-escape-16": lambda n: _shape_texts("aé中\U0001f600", n, 16, 200),
    "mixed-widths-keys-and-values-escape-16": lambda n: {
        t + str(i): t for i, t in enumerate(_shape_texts("aé中\U0001f600", n, 16, 300))
    },
    "emoji-65-escape-2": lambda n: _shape_texts("\U0001f600\U0001f389\U0001f680", n, 2, 200),
    "latin1-ascii-keys-255-escape-2": lambda n: {
        t + str(i): i for i, t in enumerate(_shape_texts("éàü abcdefgh", n, 2, 100))
    },
    "cjk-subclass-128-escape-5": lambda n: [
        _Text(t) for t in _shape_texts("日本語中文字漢", n, 5, 200)
    ],
    "ascii-and-one-wide-last": lambda n: [
        ("a" * (n - 1) + w + str(i))[:n] for i, w in enumerate("é\u0100中\U0001f600" * 60)
    ],
    "emoji-keys-and-values": lambda n: {
        t + str(i): t
        for i, t in enumerate(_shape_texts("\U0001f600\U0001f389\U0001f680", n, 0, 300))
    },
    # Emoji keys and values of medium length with an escape every 80: they go into the text.
    "emoji-keys-and-values-escape-80": lambda n: {
        t + str(i): t
        for i, t in enumerate(_shape_texts("\U0001f600\U0001f389\U0001f680", n, 80, 300))
    },
    "emoji-and-ascii-keys-and-values-escape-5": lambda n: {
        t + str(i): t for i, t in enumerate(_shape_texts("\U0001f600 abc", n, 5, 300))
    },
    "emoji-subclass-escape-80": lambda n: [
        _Text(t) for t in _shape_texts("\U0001f600\U0001f389\U0001f680", n, 80, 200)
    ],
    "emoji-subclass-keys-escape-16": lambda n: {
        _Text(t + str(i)): i for i, t in enumerate(_shape_texts("\U0001f600\U0001f389", n, 16, 200))
    },
    # ASCII with one emoji in eight or in two (1.4 and 2.5 bytes a character of UTF-8), an escape
    # every 80: long ones go into the text and as pieces, by their UTF-8.
    "ascii-one-emoji-in-eight-keys-and-values-escape-80": lambda n: {
        t + str(i): t for i, t in enumerate(_shape_texts("abcdefg\U0001f600", n, 80, 300))
    },
    "mixed-widths-keys-and-values-escape-80": lambda n: {
        t + str(i): t for i, t in enumerate(_shape_texts("aé中\U0001f600", n, 80, 300))
    },
    "ascii-and-one-emoji-last-keys-escape-80": lambda n: {
        t[:-1] + "\U0001f600" + str(i): i for i, t in enumerate(_shape_texts("abc", n, 80, 300))
    },
    # Every escape json.dumps writes with a letter, and two it writes as \u00XX, dense.
    "wide-with-every-escape": lambda n: _shape_texts(
        "中\U0001f600é\u0100", n, 2, 200, escapes='"\\\b\t\n\f\r\x00\x1f\x0b'
    ),
    "ascii-with-every-escape-one-wide-last": lambda n: [
        t[:-1] + "中" for t in _shape_texts("abc", n + 1, 3, 200, escapes='"\\\b\t\n\f\r\x1f')
    ],
}


@pytest.mark.parametrize("make", WORST_SEARCH_SHAPES.values(), ids=WORST_SEARCH_SHAPES.keys())
@pytest.mark.parametrize("length", [1, 2, 63, 64, 65, 127, 128, 129, 255, 256, 511, 512, 1024])
def test_worst_search_shapes(make, length):
    # Fresh strs first (no UTF-8 form), then the same strs once the interpreter has made their
    # forms, in a list and in a document long enough for the medium strs to go in as pieces.
    value = make(length)
    expected = stdlib_dumps(value)
    assert json_dumps(value) == expected
    for s in value:
        UTF8_FORM(s, None)
    assert json_dumps(value) == expected
    assert json_dumps([value, "x" * 5000, value]) == stdlib_dumps([value, "x" * 5000, value])


@pytest.mark.parametrize("where", [0, 2047, 2048, 4095, 4999])
@pytest.mark.parametrize("wide", ["中", "\U0001f600", "é"])
def test_long_str_with_one_escape_in_any_chunk(wide, where):
    # A long str read a chunk at a time whose one escape lies in its first chunk, its last, or
    # on either side of a chunk's edge: written into the text or as pieces, by its width, as a
    # value and as a key, fresh, of a subclass, and with its UTF-8 form made.
    chars = [wide] * 5000
    chars[where] = "\n"
    text = "".join(chars)
    for made in (str, _Text):
        value = [made(text[:-1] + wide), {made(text[:-1] + "x"): 1}, "y" * 5000]
        assert json_dumps(value) == stdlib_dumps(value)
        UTF8_FORM(value[0], None)
        assert json_dumps(value) == stdlib_dumps(value)


def _wide_text(head: str, body: str, length: int, escape_at: int, *, bytes_over: int = 0) -> str:
    """`length` characters: `head`, then `body` cycled, with an escape at `escape_at`, and the
    last `bytes_over` ASCII characters made two-byte ones (one UTF-8 byte more each)."""
    chars = list(head + (body * length)[: max(0, length - len(head))])[:length]
    for k in range(length - 1, length - 1 - bytes_over, -1):
        if chars[k] == "a":
            chars[k] = "é"
    chars[escape_at] = "\n"
    return "".join(chars)


# Long strs of four bytes a character with escapes, whose UTF-8 takes about two bytes a
# character: exactly two (ASCII and emoji, one each), or one byte more; first characters wider
# than the rest, or narrower; an escape in the first chunk read or in a later one.
WIDE_TEXTS = {
    "two-bytes-a-character": lambda n, at: _wide_text("", "aa\U0001f600", n, at),
    "one-byte-more": lambda n, at: _wide_text("", "aa\U0001f600", n, at, bytes_over=2),
    "emoji-first-then-ascii": lambda n, at: _wide_text("\U0001f600" * 64, "a", n, at),
    "ascii-first-then-emoji": lambda n, at: _wide_text("a" * 64, "\U0001f600", n, at),
    "mixed-widths": lambda n, at: _wide_text("", "aé中\U0001f600", n, at),
}


@pytest.mark.parametrize("make", WIDE_TEXTS.values(), ids=WIDE_TEXTS.keys())
@pytest.mark.parametrize(
    ("length", "escape_at"),
    [(127, 100), (255, 3), (256, 3), (256, 255), (511, 100), (4096, 4000)],
)
def test_long_wide_strs_with_escapes_by_their_utf8(make, length, escape_at):
    # Into the text or as pieces, by what their UTF-8 takes: values and keys, of str and a
    # subclass, fresh and with their forms made, each the same text as json.dumps's.
    texts = [make(length, escape_at)[:-1] + c for c in "\U0001f600xé中"]
    for made in (str, _Text):
        value = [[made(t) for t in texts], {made(t + "k"): i for i, t in enumerate(texts)}]
        assert json_dumps(value) == stdlib_dumps(value)
        for t in value[0]:
            UTF8_FORM(t, None)
        assert json_dumps(value) == stdlib_dumps(value)


@pytest.mark.parametrize(
    "key",
    ["\U0001f600" * 100, "中" * 300 + "\n", "é" * 600, "a\U0001f600" * 40, _Text("中" * 300)],
    ids=["emoji", "cjk-escape", "latin-1", "mixed", "subclass"],
)
def test_long_keys_met_again_past_the_key_cache(key):
    # A long key may go into the result as a str of its own, like a value; the same key objects
    # met again in later records (past the point where written keys are cached) are written
    # whole every time, fresh and with their UTF-8 forms made.
    records = [{key: i, "a": key, key[:70]: [key]} for i in range(200)]
    assert json_dumps(records) == stdlib_dumps(records)
    UTF8_FORM(key, None)
    assert json_dumps(records) == stdlib_dumps(records)
    assert json_dumps({key: key}) == stdlib_dumps({key: key})


# Strs of each width, long enough to go into the result as strs of their own, among short ones
# of every width, after strs of one width that go in so: the result is written in the width its
# widest character needs, whether that is in an inserted str or in the text around them, and an
# inserted str may end the text or be followed by a little of it.
_WIDTH_ALPHABETS = ["é\u00ff", "中あ", "\U0001f600\U0001f363", "a中\U0001f600"]


@settings(max_examples=150)
@given(
    st.lists(
        st.tuples(
            st.sampled_from(_WIDTH_ALPHABETS),
            st.integers(1, 700),
            st.sampled_from(["", "\n", '"']),
            st.booleans(),
        ),
        min_size=1,
        max_size=12,
    ),
    st.sampled_from(["", "é", "中", "\U0001f600"]),
    st.booleans(),
    st.sampled_from(["é\u00ff" * 300, "中" * 100, "\U0001f600" * 60]),
)
def test_inserted_strs_of_every_width(pieces, tail, as_subclass, lead):
    texts = []
    for alphabet, length, escape, fresh in pieces:
        text = (alphabet * (length // len(alphabet) + 1))[:length]
        if escape:
            text = text[: length // 2] + escape + text[length // 2 :]
        text = _Text(text) if as_subclass else text
        if not fresh:
            UTF8_FORM(text, None)
        texts.append(text)
    # Led by strs that go in as pieces (those written before enough text go into it), so that
    # the strs after them do too where their length allows.
    value = [*[lead] * 40, *texts, {"k": texts[-1]}, *([tail] if tail else [])]
    assert json_dumps(value) == stdlib_dumps(value)
    assert json_dumps(value[40:]) == stdlib_dumps(value[40:])


# Medium and long strs of one or two bytes a character are looked at for escapes a block of
# 128 characters at a time where they lie: one escape, or a lone surrogate, in the first
# block, on either side of a block's edge, or last, in a document long enough for them to go
# into the result as strs of their own.
_BLOCK_CASES = [
    (wide, length, where)
    for wide, length in [("中", 64), ("中", 130), ("中", 300), ("é", 600)]
    for where in sorted({0, 63, 127, 128, 129, length - 1})
    if where < length
]


@pytest.mark.parametrize("wide, length, where", _BLOCK_CASES)
@pytest.mark.parametrize("odd", ["\n", '"', "\\", "\x1f", chr(0xD800), chr(0xDFFF)])
def test_one_escape_or_surrogate_in_any_block(wide, length, where, odd):
    chars = [wide] * length
    chars[where] = odd
    text = "".join(chars)
    value = [*[wide * length] * 40, text, {text: 1}, [wide * length] * 3]
    if 0xD800 <= ord(odd) <= 0xDFFF:
        with pytest.raises(UnicodeEncodeError):
            json_dumps(value)
    else:
        assert json_dumps(value) == stdlib_dumps(value)
