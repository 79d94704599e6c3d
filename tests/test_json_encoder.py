"""The walk of json_dumps: kinds and their order, containers, subclasses, refusals (depth and
cycles: test_json_depth)."""

from __future__ import annotations

import collections
import contextlib
import ctypes
import decimal
import enum
import fractions
import functools
import random
import sys
import types

import pytest
from native.shell_build import build_probe, load_probe
from native_checks import ToolMissing
from support.json_reference import stdlib_dumps
from support.limits import (
    DENSE_SHARE,
    FETCH_AHEAD_DEPTH,
    FIRST_HEAP_BLOCK,
    INLINE_BUFFER,
    KEY_CACHE_SLOTS,
    KEYS_BEFORE_CACHE,
    LONGEST_CACHED_KEY,
    MAX_DEPTH,
    PIECE_GAP,
    SLOW_TAIL_WORTH_CUTTING,
    WALK_BLOCK,
)
from support.messages import (
    FLOAT_OUT_OF_RANGE,
    INT_OUT_OF_RANGE,
    KEY_NOT_STR,
    UNSUPPORTED_TYPE,
)
from support.nesting import nested

from quoril_accel import json_dumps


def refusal(value) -> str:
    """The message of the TypeError that json_dumps raises for `value`, checked for shape."""
    with pytest.raises(TypeError) as info:
        json_dumps(value)
    error = info.value
    assert type(error) is TypeError
    assert len(error.args) == 1
    assert not hasattr(error, "__notes__")
    assert error.__context__ is None
    assert error.__cause__ is None
    return error.args[0]


# What the build under test does with CPython's str layout, from the test probe (built from the
# same sources with the same QUORIL_STR_LAYOUT setting): whether its paths are compiled in
# ("built") and whether the start-up checks found strs read ("header_read") and written
# ("written_in_place") as expected. Where the probe cannot be built (a run against an installed
# wheel), the default build is assumed, whose checks pass on every interpreter it supports.
@functools.cache
def str_layout() -> dict[str, bool]:
    try:
        return load_probe(build_probe()).str_layout()
    except (FileNotFoundError, ToolMissing):
        return {"built": True, "header_read": True, "written_in_place": True}


def strs_in(value) -> list[str]:
    """The strs of a value, keys included, depth first."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, dict):
        return [s for key, item in value.items() for s in [key, *strs_in(item)]]
    if isinstance(value, list):
        return [s for item in value for s in strs_in(item)]
    return []


@pytest.fixture
def layout_read() -> None:
    """Skips a test of what json_dumps leaves on the caller's strs where this build does not read
    the str layout (QUORIL_STR_LAYOUT off): the interpreter's UTF-8 forms are then made."""
    if not str_layout()["header_read"]:
        pytest.skip("the str layout is not read in this build (QUORIL_STR_LAYOUT=OFF)")


# The interpreter's own call that makes a str's UTF-8 form and keeps it with the str.
UTF8_FORM = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
UTF8_FORM.restype = ctypes.c_void_p
UTF8_FORM.argtypes = [ctypes.py_object, ctypes.c_void_p]


class TestTopLevel:
    @pytest.mark.parametrize(
        ("value", "text"),
        [
            (None, "null"),
            (True, "true"),
            (False, "false"),
            (5, "5"),
            (0, "0"),
            (-1, "-1"),
            (2.5, "2.5"),
            (-1.0, "-1.0"),
            ("", '""'),
            ("x", '"x"'),
            ([], "[]"),
            ((), "[]"),
            ({}, "{}"),
        ],
        ids=repr,
    )
    def test_scalar_and_empty_values(self, value, text):
        assert json_dumps(value) == text
        assert stdlib_dumps(value) == text

    def test_result_is_exact_str(self):
        assert type(json_dumps([1])) is str
        assert type(json_dumps("x")) is str

    def test_each_result_is_new(self):
        assert json_dumps([1, 2]) is not json_dumps([1, 2])


def sparse_text(length: int, inserts: list[tuple[int, str]]) -> list[str]:
    """About `length` characters of ASCII words with the given characters placed at offsets,
    as a list of short strings, like the values of a large document."""
    words = [f"w{i % 997}" for i in range(length // 5)]
    for offset, char in inserts:
        words[min(offset // 5, len(words) - 1)] += char
    return words


# Two-byte characters on either side of U+00FF: long text with none beyond it is decoded whole,
# text with one in pieces where its non-ASCII characters are few and far apart.
TWO_BYTE_CHARS = [pytest.param("é", id="latin-1"), pytest.param("ē", id="beyond-latin-1")]


def _result_shapes() -> dict[str, object]:
    shapes: dict[str, object] = {}
    for length in (2, 3, 255, 256, 257, 100_000):  # the output's length, quotes included
        shapes[f"ascii-{length}"] = "x" * (length - 2)
    for name, char in [("latin-1", "é"), ("bmp", "中"), ("astral", "\U0001f600")]:
        for length in (1, 2, 15, 16, 17, 63, 64, 65, 1000):
            shapes[f"{name}-dense-{length}"] = char * length
        shapes[f"{name}-mixed"] = [f"{char}x{i}" for i in range(5000)]
        shapes[f"{name}-one-in-long-ascii"] = ["ascii words"] * 20_000 + [char]
        shapes[f"{name}-escaped"] = (char + '\n"') * 300
    # The last 128 bytes or so of the text are written apart: characters of each length
    # around that cut.
    for shift in range(4):
        shapes[f"cut-shifted-{shift}"] = "x" * shift + "é中\U0001f600" * 40
    shapes["widest-last"] = ["é"] * 3000 + ["中"] * 3000 + ["\U0010ffff"]
    shapes["top-of-each-width"] = ["\x7f\x80\xff", "\u0100\uffff", "\U00010000\U0010ffff"]
    return shapes


RESULT_SHAPES = _result_shapes()


@pytest.mark.parametrize("value", RESULT_SHAPES.values(), ids=RESULT_SHAPES.keys())
def test_result_is_a_str_like_any_other(value):
    # The result is a str as the interpreter makes one: its units as narrow as its widest
    # character allows and no wider, no room kept past its end (sys.getsizeof counts both), the
    # same hash, and equal to a str of the same characters.
    result = json_dumps(value)
    expected = stdlib_dumps(value)
    assert result == expected
    assert len(result) == len(expected)
    assert sys.getsizeof(result) == sys.getsizeof(expected)
    assert hash(result) == hash(expected)
    assert result.isascii() == expected.isascii()
    assert {result: 1}[expected] == 1


def test_str_layout_found_as_expected():
    # CPython 3.12 and 3.13 keep strs as the module expects: its start-up checks pass, so the
    # paths that read and write strs in place run (else the interpreter's calls make every str,
    # exact but slower, with UTF-8 forms left on the caller's strs).
    layout = str_layout()
    if not layout["built"]:
        pytest.skip("the str layout paths are not built (QUORIL_STR_LAYOUT=OFF)")
    assert layout == {"built": True, "header_read": True, "written_in_place": True}


def test_strs_written_in_place_start_from_strs_of_their_own():
    # A str written in place is made by resizing a str of two characters, which the resize may
    # only stretch where nobody else holds it: each is a new object, with one holder, of the
    # width wanted (never the interpreter's shared strs of one character).
    if not str_layout()["written_in_place"]:
        pytest.skip("strs are not written in place in this build or on this interpreter")
    try:
        seeds = load_probe(build_probe()).seed_strs()
    except (FileNotFoundError, ToolMissing) as missing:
        pytest.skip(f"the test probe is not built here: {missing}")
    assert [seed for seed, _, _ in seeds] == [c * 2 for c in "a\xe9\u0100\U00010000"]
    assert [(holders, distinct) for _, holders, distinct in seeds] == [(1, True)] * 4


class TestLongTextResult:
    """Long outputs with few non-ASCII characters are decoded in pieces; the str is the same."""

    @pytest.mark.parametrize(
        "inserts",
        [
            pytest.param([], id="ascii"),
            pytest.param([(0, "é")], id="one-at-start"),
            pytest.param([(300_000, "日")], id="one-in-middle"),
            pytest.param([(599_990, "😀")], id="one-at-end"),
            pytest.param([(i, "é") for i in range(0, 600_000, 50_000)], id="sparse-latin"),
            pytest.param(
                [(i, "é") for i in range(0, 600_000, 50_000)] + [(599_000, "ÿĀ")],
                id="sparse-latin-then-beyond",
            ),
            pytest.param([(i, "\U0010ffff") for i in range(0, 600_000, 3000)], id="sparse-astral"),
            pytest.param([(i, "日本") for i in range(0, 600_000, 1500)], id="close-together"),
            pytest.param([(i, "é日😀") for i in range(0, 600_000, 40)], id="dense"),
            pytest.param(
                [(i, "\x80") for i in range(100, 600_000, PIECE_GAP + 1)], id="at-the-gap"
            ),
        ],
    )
    def test_same_as_stdlib(self, inserts):
        value = sparse_text(600_000, inserts)
        assert json_dumps(value) == stdlib_dumps(value)

    @pytest.mark.parametrize("char", TWO_BYTE_CHARS)
    @pytest.mark.parametrize("gap", range(PIECE_GAP - 2, PIECE_GAP + 3), ids=lambda n: f"gap-{n}")
    def test_stretches_around_the_piece_gap(self, gap, char):
        # Two-byte characters `gap` ASCII bytes apart: merged into one stretch below the gap,
        # decoded as pieces from it on (text with a character above U+00FF).
        unit = char + "a" * gap
        repeats = 3 * SLOW_TAIL_WORTH_CUTTING // len(unit.encode()) + 1
        value = "a" * 100 + unit * repeats
        assert json_dumps(value) == stdlib_dumps(value)

    @pytest.mark.parametrize("char", TWO_BYTE_CHARS)
    @pytest.mark.parametrize("lead", [0, 1000])
    @pytest.mark.parametrize(
        "tail", range(SLOW_TAIL_WORTH_CUTTING - 3, SLOW_TAIL_WORTH_CUTTING + 4)
    )
    def test_tail_after_the_first_non_ascii_byte_around_the_cut_size(self, lead, tail, char):
        # `tail` bytes of output from the first non-ASCII byte on, the closing quote included:
        # decoded whole below the cut size, scanned for stretches from it on.
        value = "a" * lead + char + "b" * (tail - 3)
        output = json_dumps(value)
        assert len(output.encode()) - (lead + 1) == tail
        assert output == stdlib_dumps(value)

    @pytest.mark.parametrize("char", TWO_BYTE_CHARS)
    @pytest.mark.parametrize("shift", range(-3, 4))
    def test_share_of_non_ascii_around_the_dense_limit(self, shift, char):
        # Stretches of non-ASCII bytes far apart, whose bytes add up to about a DENSE_SHARE-th
        # of the output: the text is decoded whole on one side of that share, in pieces on the
        # other (text with a character above U+00FF).
        size = 4 * SLOW_TAIL_WORTH_CUTTING
        stretch = char * 256  # 512 bytes
        stretches = size // DENSE_SHARE // len(stretch.encode()) + shift
        filler = (size - stretches * len(stretch.encode())) // stretches
        value = "".join(stretch + "a" * filler for _ in range(stretches))
        assert json_dumps(value) == stdlib_dumps(value)

    def test_single_long_string(self):
        value = "a" * 100_000 + "é" + "b" * 100_000 + "😀" + "c" * 100_000
        assert json_dumps(value) == stdlib_dumps(value)
        assert json_dumps([value, {"k": value}]) == stdlib_dumps([value, {"k": value}])

    @pytest.mark.parametrize(
        "value",
        [
            # Non-ASCII only in keys, written again and again once the key cache is on.
            pytest.param(
                [{"ключ": i, "plain": "x" * 40, "鍵": None} for i in range(3000)], id="keys"
            ),
            # Strings of every path (short, medium, escaped, longer than the gap between
            # stretches), each holding one non-ASCII character at a different place.
            pytest.param(
                [
                    ("a" * n)[: i % (n + 1)] + "é" + ("b\n" * n)[: n - i % (n + 1)]
                    for i in range(400)
                    for n in (5, 15, 16, 17, 40, 64, 65, 300, 2047, 2048, 2049, 5000)
                ],
                id="every-string-path",
            ),
            pytest.param(
                ["x" * 70_000, "é", "y" * 70_000, '"😀"' * 3, "z" * 70_000], id="far-apart"
            ),
        ],
    )
    def test_non_ascii_reported_by_every_writer(self, value):
        # Builds with debug checks also check that the writers report every non-ASCII byte.
        assert len(stdlib_dumps(value).encode()) > 64 * 1024
        assert json_dumps(value) == stdlib_dumps(value)


def mixed_words(alphabet: str, count: int, seed: int = 7) -> list[str]:
    """Short strings of characters drawn at random from `alphabet`: text that switches between
    ASCII and other characters every few bytes, which the result is made of by re-encoding."""
    rng = random.Random(seed)
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 24))) for _ in range(count)]


class TestMixedText:
    """Outputs that switch often between ASCII and other characters, or (on processors with the
    64-byte kernels) are dense with characters beyond ASCII, are re-encoded into UTF-16, Latin-1
    or code points before the str is made; the str is the same."""

    @pytest.mark.parametrize(
        "alphabet",
        [
            pytest.param("ab\xe9\xff\x80", id="latin-1"),
            pytest.param("ab\xe9\u0100\u07ff\u0800", id="two-and-three-bytes"),
            pytest.param("ab\u65e5\u672c\uffff\ue000\ud7ff", id="cjk-and-edges"),
            pytest.param("a\ufeff\u2028\u2029", id="byte-order-mark-and-separators"),
            pytest.param('a\n"\\\x00\xe9\u65e5', id="with-escapes"),
            pytest.param("ab\xe9\u65e5\U0001f600", id="astral"),
            pytest.param("a\U0001f600\U00010000\U0010ffff\n", id="astral-edges"),
        ],
    )
    @pytest.mark.parametrize("count", [1, 3, 20, 2000, 20000])
    def test_same_as_stdlib(self, alphabet, count):
        value = mixed_words(alphabet, count)
        assert json_dumps(value) == stdlib_dumps(value)
        mapping = dict(zip(value, range(count)))
        assert json_dumps(mapping) == stdlib_dumps(mapping)

    @pytest.mark.parametrize(
        "odd",
        [
            pytest.param("\u0100", id="beyond-latin-1"),
            pytest.param("\U0001f600", id="astral"),
        ],
    )
    @pytest.mark.parametrize("place", [0, 5, 9])
    def test_wider_character_far_from_the_sampled_text(self, odd, place):
        # Mixed Latin-1 text in ten stretches kept apart by ASCII, one of them holding a wider
        # character: whichever stretch it is in, the whole text is re-encoded into units that
        # hold it (or decoded as UTF-8).
        parts = []
        for i in range(10):
            words = mixed_words("ab\xe9\xff", 200, seed=i)
            if i == place:
                words[100] += odd
            parts += words + ["x" * 3 * PIECE_GAP]
        assert json_dumps(parts) == stdlib_dumps(parts)

    def test_mixed_text_between_long_strs(self):
        # Long strs beyond ASCII go in whole and cut the text into ranges, each re-encoded.
        long = "\u65e5\u672c" * 200
        value = [mixed_words("a\xe9\u65e5", 500, seed=1), long, mixed_words("b\xff", 500), long]
        assert json_dumps(value) == stdlib_dumps(value)

    @pytest.mark.parametrize(
        "text",
        [
            pytest.param("aéa", id="two-switches"),
            pytest.param("a\u2028\u2029a\u2028", id="separators"),
            pytest.param("aé" * 31 + "a", id="63-characters"),
            pytest.param("a\u65e5" * 10, id="cjk"),
            pytest.param("a\U0001f600" * 10, id="astral"),
            pytest.param('a"é\\\n\x00é\x1fa\u2028b\ufeffc\U0010ffff', id="escapes"),
            pytest.param("éééé" + "a" * 10, id="one-switch"),
            pytest.param("\u65e5\u672c", id="no-switch"),
            pytest.param("é" * 15 + "\xff", id="latin-1"),
            pytest.param("\U0001f600" * 17, id="astral-only"),
            pytest.param("\u65e5" * 16 + 'a\n"' + "\u65e5" * 15, id="escape-in-second-group"),
            pytest.param("日本語 text\n" * 12, id="medium"),
            pytest.param("aé" * 32, id="64-characters"),
            pytest.param("x" * 999 + "\u0100", id="long-ucs2-tail"),
            pytest.param(("中a\U0001f600é" * 700)[:2800], id="long-mixed-widths"),
        ],
    )
    @pytest.mark.parametrize(
        "place",
        [
            pytest.param(lambda s: [s], id="value"),
            pytest.param(lambda s: {s: 1}, id="key"),
            pytest.param(lambda s: [KeyText(s)], id="subclass-value"),
            pytest.param(lambda s: {KeyText(s): [KeyText(s)]}, id="subclass-key"),
            pytest.param(lambda s: [s, {"k": s}], id="both"),
        ],
    )
    def test_fresh_strs_keep_no_utf8_form(self, text, place, layout_read):
        # A str beyond ASCII without a UTF-8 form, of any width and length, as a value or a key,
        # of the exact type or of a subclass, is written from its characters read in place and
        # left without a form (sys.getsizeof counts it), on every call; whichever kernels the
        # processor runs. One that has a form already has it copied.
        fresh = place((text + "x")[:-1])
        strs = strs_in(fresh)
        sizes = [sys.getsizeof(s) for s in strs]
        for _ in range(2):
            assert json_dumps(fresh) == stdlib_dumps(fresh)
            assert [sys.getsizeof(s) for s in strs] == sizes
        with_form = place((text + "x")[:-1])
        for s in strs_in(with_form):
            UTF8_FORM(s, None)
        assert json_dumps(with_form) == stdlib_dumps(with_form)

    @pytest.mark.parametrize("width", ["é", "\u0100", "\U00010000"])
    @pytest.mark.parametrize(
        "place",
        [
            pytest.param(lambda s: {s: 1}, id="key"),
            pytest.param(lambda s: [KeyText(s)], id="subclass-value"),
            pytest.param(lambda s: {KeyText(s): 1}, id="subclass-key"),
        ],
    )
    def test_lone_surrogate_in_fresh_keys_and_subclasses_raises(self, width, place):
        for text in [width + "\ud800", "a" * 40 + "\udfff" + width * 3]:
            with pytest.raises(UnicodeEncodeError):
                json_dumps(place(text))

    @pytest.mark.parametrize("length", range(14, 22))
    @pytest.mark.parametrize("char", ["\xe9", "\u65e5"])
    def test_lengths_around_one_block(self, length, char):
        # The text re-encoded a block of 16 bytes at a time, with 2 bytes to spare, and the
        # rest a character at a time: a character across the last block's edge.
        value = [(("a" + char) * length)[:length] for _ in range(50)]
        for cut in range(1, 6):
            value[cut] = value[cut][:-cut]
        assert json_dumps(value) == stdlib_dumps(value)


class KeyText(str):
    """A str subclass used as a dict key."""


def records_sharing_keys(keys: list[str], count: int) -> list[dict]:
    """`count` dicts over the same key objects, each starting at another key, so that every key
    is written both first in its dict (no comma before it) and after another entry."""
    return [
        {keys[(start + i) % len(keys)]: start * 1000 + i for i in range(len(keys))}
        for start in range(count)
    ]


def key_cache_cases():
    unusual = [
        "",
        "plain",
        'quote"inside',
        "back\\slash",
        "tab\tnew\nline",
        "\x00\x1f controls",
        "ключ",
        "鍵",
        "🔑 key",
        # Key texts of two quotes, the key and a colon, around the longest one cached.
        "x" * (LONGEST_CACHED_KEY - 4),
        "x" * (LONGEST_CACHED_KEY - 3),
        "y" * (LONGEST_CACHED_KEY - 2),
        "é" * 30,  # 60 bytes of UTF-8 in 30 characters
        KeyText("subclass"),
        KeyText("plain"),  # equal text to another key, a distinct object
    ]
    yield pytest.param(records_sharing_keys(unusual, 40), id="unusual-keys-repeated")
    many = [f"key-{i:05d}" for i in range(5 * KEY_CACHE_SLOTS)]
    # Several times as many distinct keys as the cache has slots: slots shared by many keys,
    # and more text than the cache holds.
    yield pytest.param(records_sharing_keys(many[:300], 5), id="slots-shared")
    yield pytest.param([{key: i for i, key in enumerate(many)}] * 3, id="text-area-full")
    full = 2 * KEY_CACHE_SLOTS
    yield pytest.param(
        [{key: [key] for key in many[:full]}, {key: None for key in many[full - 10 :]}],
        id="reused-after-full",
    )
    # One key object in dicts at many depths and positions, also the only key of its dict.
    nested: dict = {"k": 1}
    for depth in range(100):
        nested = {"k": nested, "j": [{"k": depth}, {"j": depth, "k": None}]}
    yield pytest.param(nested, id="nested-same-key")


class TestKeyCache:
    """Within one call the written text of a repeated key object is reused; the text must stay
    exactly what writing that key gives, whichever key held the cache before."""

    @pytest.mark.parametrize("value", list(key_cache_cases()))
    def test_same_as_stdlib(self, value):
        assert json_dumps(value) == stdlib_dumps(value)

    @pytest.mark.parametrize(
        "written", range(KEYS_BEFORE_CACHE - 3, KEYS_BEFORE_CACHE + 4), ids=lambda n: f"{n}-keys"
    )
    def test_around_the_key_count_that_makes_the_cache(self, written):
        # `written` keys, then the same key objects again: the cache is made at the count, and
        # the keys after it are found in it or inserted into it.
        keys = [f"k{i}" for i in range(written)]
        value = [{key: i for i, key in enumerate(keys)}, {key: None for key in reversed(keys)}]
        assert json_dumps(value) == stdlib_dumps(value)

    def test_key_objects_made_and_freed_between_calls(self):
        # Addresses are reused between calls; nothing cached may outlive its call.
        for round_ in range(50):
            value = [{f"k{round_}-{i}": i for i in range(80)} for _ in range(3)]
            assert json_dumps(value) == stdlib_dumps(value)
            del value


class TestContainers:
    @pytest.mark.parametrize(
        ("value", "text"),
        [
            ([True, 1, False, 0], "[true,1,false,0]"),
            ({"x": True}, '{"x":true}'),
            ({"b": 1, "a": 2}, '{"b":1,"a":2}'),
            ([[1, [2, []]], {"k": (3, 4)}], '[[1,[2,[]]],{"k":[3,4]}]'),
            ({"a": [1, 2.5, None]}, '{"a":[1,2.5,null]}'),
            ((1, (2, (3,))), "[1,[2,[3]]]"),
            ([(), [], {}], "[[],[],{}]"),
            ({"": ""}, '{"":""}'),
            ({"k": {"k": {"k": {}}}}, '{"k":{"k":{"k":{}}}}'),
            ([None] * 3, "[null,null,null]"),
            ({"z": 1, "y": 2, "x": 3, "w": 4}, '{"z":1,"y":2,"x":3,"w":4}'),
        ],
        ids=lambda v: v if isinstance(v, str) else None,
    )
    def test_text(self, value, text):
        assert json_dumps(value) == text
        assert stdlib_dumps(value) == text

    def test_tuple_written_as_list(self):
        items = [1, "two", 3.5, None, [4], {"five": 5}]
        assert json_dumps(tuple(items)) == json_dumps(items)

    def test_insertion_order_after_deletion_and_reinsertion(self):
        value = {"a": 1, "b": 2, "c": 3}
        del value["a"]
        value["a"] = 4
        assert json_dumps(value) == '{"b":2,"c":3,"a":4}'

    def test_key_order_after_update_of_existing_key(self):
        value = {"a": 1, "b": 2}
        value["a"] = 3
        assert json_dumps(value) == '{"a":3,"b":2}'

    def test_shared_objects_written_each_time(self):
        shared = [1, {"k": "v"}]
        assert (
            json_dumps([shared, shared, (shared,)])
            == '[[1,{"k":"v"}],[1,{"k":"v"}],[[1,{"k":"v"}]]]'
        )

    def test_equal_keys_of_distinct_str_subclasses_all_written(self):
        class Key(str):
            def __hash__(self):
                return id(self)

            def __eq__(self, other):
                return self is other

        value = {Key("k"): 1, Key("k"): 2}
        assert json_dumps(value) == '{"k":1,"k":2}'

    @pytest.mark.parametrize("size", [0, 1, 2, 7, 8, 9, 63, 64, 65, 1000, 100_000])
    def test_sizes(self, size):
        items = list(range(size))
        assert json_dumps(items) == stdlib_dumps(items)
        assert json_dumps(tuple(items)) == stdlib_dumps(items)
        mapping = {str(i): i for i in range(size)}
        assert json_dumps(mapping) == stdlib_dumps(mapping)

    # A long list has its elements fetched some places ahead of their turn, and the first
    # element of each element that is a list: lengths around where that starts, with elements of
    # every kind (empty lists among them), as the whole value and nested in lists; lists of
    # dicts are written without fetching ahead, so each length is tried with a dict first too.
    @pytest.mark.parametrize("first", [0, 3])
    @pytest.mark.parametrize("size", [15, 16, 17, 31, 32, 33, 34, 40, 1000])
    def test_long_lists_of_mixed_elements(self, size, first):
        kinds = [[], [1.5], ["a", None], {"k": [2]}, 3, "s", [[0.25, -1.0], []], (4, 5), True]
        items = [kinds[(i + first) % len(kinds)] for i in range(size)]
        for value in (items, [items, items], [[items]], {"rows": items}):
            assert json_dumps(value) == stdlib_dumps(value)

    @pytest.mark.parametrize("size", [33, 50])
    def test_refusal_at_each_place_of_a_long_list(self, size):
        for place in range(size):
            items = [[i, float(i)] for i in range(size)]
            items[place] = [{1}] if place % 2 else {2}
            assert refusal(items) == UNSUPPORTED_TYPE
            assert refusal([items]) == UNSUPPORTED_TYPE

    # The buffer holds INLINE_BUFFER bytes inline, then moves to a heap block of
    # FIRST_HEAP_BLOCK bytes, then doubles: outputs around each of those sizes, written by one
    # long string or by many short pieces.
    @pytest.mark.parametrize(
        "length",
        [
            *range(INLINE_BUFFER - 8, INLINE_BUFFER + 9),
            *range(FIRST_HEAP_BLOCK - 2, FIRST_HEAP_BLOCK + 3),
            *range(2 * FIRST_HEAP_BLOCK - 2, 2 * FIRST_HEAP_BLOCK + 3),
        ],
    )
    def test_output_around_buffer_sizes(self, length):
        value = ["a" * (length - 4)]
        text = json_dumps(value)
        assert len(text) == length
        assert text == stdlib_dumps(value)
        # "[1,1,...,1]": the length or one less, written a byte or two at a time.
        pieces = [1] * ((length - 1) // 2)
        text = json_dumps(pieces)
        assert len(text) == length - (1 - length % 2)
        assert text == stdlib_dumps(pieces)

    def test_dict_with_split_table(self):
        class Plain:
            def __init__(self):
                self.first = 1
                self.second = [2]

        assert json_dumps(vars(Plain())) == '{"first":1,"second":[2]}'

    def test_module_namespace_like_dict(self):
        namespace = types.SimpleNamespace(a=1, b="two")
        assert json_dumps(vars(namespace)) == '{"a":1,"b":"two"}'


class RecordDict(dict):
    pass


class RowList(list):
    pass


class Label(str):
    pass


class Count(int):
    pass


class Ratio(float):
    pass


# Every kind of element a list may hold, each once.
LIST_ELEMENTS = [
    None,
    True,
    False,
    0,
    -1,
    -5,
    256,
    257,
    -999,
    123456789012,
    -(2**63),
    2**63 - 1,
    1.5,
    -0.0,
    1e15,
    0.0001,
    "",
    "ab",
    "caf\u00e9",
    "\u4e2d\u6587",
    "x" * 100,
    'q"\\\n',
    [],
    [1, 2],
    [[]],
    {},
    {"k": 1},
    {"a": [None, {}]},
    (),
    (1, "t"),
    RecordDict(),
    RecordDict(r=1),
    RowList(),
    RowList([3]),
    Label("label"),
    Count(12345),
    Ratio(2.5),
]


class TestLongLists:
    """Lists long enough for the loop that fetches elements a block at a time, which picks how
    to fetch them by the first element: every kind of first element, followed by every kind of
    element, at lengths around the long-list limit and the block boundaries."""

    @pytest.mark.parametrize("first", LIST_ELEMENTS, ids=repr)
    @pytest.mark.parametrize(
        "length",
        [
            2 * WALK_BLOCK,
            2 * WALK_BLOCK + 1,
            3 * WALK_BLOCK - 1,
            3 * WALK_BLOCK,
            7 * WALK_BLOCK + 5,
        ],
    )
    def test_every_first_element(self, first, length):
        rng = random.Random(length)
        values = [first] + [rng.choice(LIST_ELEMENTS) for _ in range(length - 1)]
        assert json_dumps(values) == stdlib_dumps(values)

    @pytest.mark.parametrize("first", [None, True, {}, [], "", 1.5, 7, RecordDict()], ids=repr)
    @pytest.mark.parametrize("element", LIST_ELEMENTS, ids=repr)
    def test_runs_of_one_kind(self, first, element):
        # Whole blocks of one kind after a first element of another, and a tail.
        values = [first] + [element] * (5 * WALK_BLOCK + 3)
        assert json_dumps(values) == stdlib_dumps(values)

    @pytest.mark.parametrize("first", [None, True, {}, [], "", 1.5, 7, (1,)], ids=repr)
    @pytest.mark.parametrize("where", [1, WALK_BLOCK - 1, WALK_BLOCK, 3 * WALK_BLOCK + 2])
    @pytest.mark.parametrize(
        ("bad", "message"),
        [(1e16, FLOAT_OUT_OF_RANGE), (2**64, INT_OUT_OF_RANGE), (object(), UNSUPPORTED_TYPE)],
        ids=["float", "int", "object"],
    )
    def test_refused_anywhere(self, first, where, bad, message):
        values = [first] * (4 * WALK_BLOCK)
        values[where] = bad
        with pytest.raises(TypeError) as info:
            json_dumps(values)
        assert info.value.args == (message,)

    def test_long_texts_among_scalars(self):
        # Elements whose text outgrows a block's room, among scalars whose room it reserves.
        values = [None, 1.0] * WALK_BLOCK
        for i in range(0, len(values), 3):
            values[i] = "s" * (i * 97) if i % 2 else {"k" * i: [2.5] * i}
        assert json_dumps(values) == stdlib_dumps(values)

    @pytest.mark.parametrize(
        "depth", [FETCH_AHEAD_DEPTH - 1, FETCH_AHEAD_DEPTH, FETCH_AHEAD_DEPTH + 1]
    )
    @pytest.mark.parametrize("element", [None, 1, [], {}, [2]], ids=repr)
    def test_long_lists_nested(self, depth, element):
        value = nested("mixed", depth, [element] * (3 * WALK_BLOCK))
        assert json_dumps(value) == stdlib_dumps(value)


class TestDictItems:
    """Each kind of item after its key, with the key written afresh and from the key cache (the
    same key objects again once the cache exists), and refusals among items."""

    @pytest.mark.parametrize("item", LIST_ELEMENTS, ids=repr)
    def test_every_item_after_cached_and_fresh_keys(self, item):
        keys = [f"k{i}" for i in range(KEYS_BEFORE_CACHE + 5)]
        record = dict.fromkeys(keys, item)
        value = [record, record, {"x" * 40: item, "": item}]
        assert json_dumps(value) == stdlib_dumps(value)

    @pytest.mark.parametrize(
        ("bad", "message"),
        [
            (1e16, FLOAT_OUT_OF_RANGE),
            (-(2**63) - 1, INT_OUT_OF_RANGE),
            (object(), UNSUPPORTED_TYPE),
        ],
        ids=["float", "int", "object"],
    )
    @pytest.mark.parametrize("where", [0, KEYS_BEFORE_CACHE + 2])
    def test_refused_item(self, bad, message, where):
        record = {f"k{i}": -1 for i in range(KEYS_BEFORE_CACHE + 5)}
        record[f"k{where}"] = bad
        with pytest.raises(TypeError) as info:
            json_dumps([record, record])
        assert info.value.args == (message,)


class TestDispatch:
    @pytest.mark.parametrize(
        ("value", "text"),
        [
            pytest.param(True, "true", id="true-not-1"),
            pytest.param(False, "false", id="false-not-0"),
            pytest.param([True, 1, 1.0], "[true,1,1.0]", id="bool-int-float"),
            pytest.param({"t": True, "one": 1}, '{"t":true,"one":1}', id="bool-in-dict"),
            pytest.param((False,), "[false]", id="bool-in-tuple"),
        ],
    )
    def test_bool_before_int(self, value, text):
        assert json_dumps(value) == text

    @pytest.mark.parametrize(
        "value",
        [
            pytest.param(b"bytes", id="bytes"),
            pytest.param(bytearray(b"x"), id="bytearray"),
            pytest.param(memoryview(b"x"), id="memoryview"),
            pytest.param({1, 2}, id="set"),
            pytest.param(frozenset(), id="frozenset"),
            pytest.param(set(), id="empty-set"),
            pytest.param(1j, id="complex"),
            pytest.param(decimal.Decimal("1.5"), id="decimal"),
            pytest.param(fractions.Fraction(1, 2), id="fraction"),
            pytest.param(object(), id="object"),
            pytest.param(int, id="type"),
            pytest.param(len, id="builtin-function"),
            pytest.param(lambda: None, id="function"),
            pytest.param(range(3), id="range"),
            pytest.param(iter([1]), id="iterator"),
            pytest.param((x for x in ()), id="generator"),
            pytest.param(types.MappingProxyType({}), id="mappingproxy"),
            pytest.param(collections.UserDict(), id="userdict"),
            pytest.param(collections.UserList(), id="userlist"),
            pytest.param(collections.UserString("s"), id="userstring"),
            pytest.param(collections.deque(), id="deque"),
            pytest.param({}.keys(), id="dict-keys"),
            pytest.param({}.items(), id="dict-items"),
            pytest.param(Ellipsis, id="ellipsis"),
            pytest.param(NotImplemented, id="notimplemented"),
            pytest.param(types.SimpleNamespace(), id="namespace"),
            pytest.param(sys, id="module"),
            pytest.param(ValueError("x"), id="exception"),
        ],
    )
    def test_other_kinds_refused(self, value):
        assert refusal(value) == UNSUPPORTED_TYPE

    def test_plain_enum_refused(self):
        class Color(enum.Enum):
            RED = 1

        assert refusal(Color.RED) == UNSUPPORTED_TYPE

    def test_object_with_json_like_methods_refused(self):
        class Looks:
            def __iter__(self):
                return iter([1])

            def keys(self):
                return ["k"]

            def __getitem__(self, key):
                return 1

            def __index__(self):
                return 1

            def __float__(self):
                return 1.0

            def __str__(self):
                return "s"

        assert refusal(Looks()) == UNSUPPORTED_TYPE


def guarded_subclass(base: type, methods: tuple[str, ...], **overrides) -> type:
    """A subclass of `base` whose listed methods fail the test when called, with `overrides`
    (methods that misbehave quietly instead) on top."""

    def guard(name: str):
        def method(self, *args, **kwargs):
            raise AssertionError(f"{base.__name__}.{name} called")

        return method

    return type(
        f"Guarded{base.__name__.title()}",
        (base,),
        {
            **{name: guard(name) for name in methods},
            **overrides,
        },
    )


# Each built-in kind the walk accepts, the methods a subclass may override that the walk must
# never call, and values made of the subclass (`G`) with the text expected for each.
GUARDED_SUBCLASSES = [
    pytest.param(
        dict,
        ("items", "keys", "values", "__iter__", "__getitem__", "__len__", "__contains__", "get"),
        {},
        [
            (lambda G: G(b=1, a=[2]), '{"b":1,"a":[2]}'),
            (
                lambda G: [G(b=1, a=[2]), {"k": G(b=1, a=[2])}],
                '[{"b":1,"a":[2]},{"k":{"b":1,"a":[2]}}]',
            ),
        ],
        id="dict",
    ),
    pytest.param(
        list,
        ("__iter__", "__len__", "__getitem__", "__reversed__"),
        {},
        [(lambda G: G([1, "a", G([None])]), '[1,"a",[null]]'), (lambda G: G(), "[]")],
        id="list",
    ),
    pytest.param(
        tuple,
        ("__iter__", "__len__", "__getitem__"),
        {},
        [(lambda G: G((1, (2,))), "[1,[2]]")],
        id="tuple",
    ),
    pytest.param(
        str,
        ("__str__", "__len__", "__iter__", "__getitem__", "encode"),
        # A key whose hash and equality lie: the walk neither hashes nor compares keys.
        {"__hash__": lambda self: 0, "__eq__": lambda self, other: False},
        [
            (lambda G: G('a"é'), '"a\\"é"'),
            (lambda G: {G("key"): G("value")}, '{"key":"value"}'),
        ],
        id="str",
    ),
    pytest.param(
        int,
        ("__index__", "__int__", "__float__", "__str__", "__bool__"),
        {},
        [
            (lambda G: [G(7), G(-1), G(0)], "[7,-1,0]"),
            (lambda G: G(-(2**63)), str(-(2**63))),
        ],
        id="int",
    ),
    pytest.param(
        float,
        ("__float__", "__str__", "__index__", "__int__"),
        {},
        [
            (lambda G: G(1.5), "1.5"),
            (lambda G: [G(-1.0), G(0.1), G(1e15)], "[-1.0,0.1,1000000000000000.0]"),
        ],
        id="float",
    ),
]


class TestSubclassesReadFromStorage:
    @pytest.mark.parametrize(("base", "methods", "overrides", "cases"), GUARDED_SUBCLASSES)
    def test_subclass_methods_never_called(self, base, methods, overrides, cases):
        guarded = guarded_subclass(base, (*methods, "__repr__"), **overrides)
        for build, text in cases:
            assert json_dumps(build(guarded)) == text

    def test_namedtuple_written_as_list(self):
        Point = collections.namedtuple("Point", "x y")
        assert json_dumps(Point(1, 2.5)) == "[1,2.5]"
        assert json_dumps({"p": Point(x="a", y=None)}) == '{"p":["a",null]}'

    @pytest.mark.parametrize(
        ("value", "message"),
        [
            pytest.param(type("Big", (int,), {})(2**63), INT_OUT_OF_RANGE, id="int-subclass-range"),
            pytest.param(
                type("Nan", (float,), {})(float("nan")), FLOAT_OUT_OF_RANGE, id="float-subclass-nan"
            ),
            pytest.param(
                type("Tiny", (float,), {})(1e-5), FLOAT_OUT_OF_RANGE, id="float-subclass-small"
            ),
            pytest.param(type("L", (list,), {})([{1}]), UNSUPPORTED_TYPE, id="in-list-subclass"),
            pytest.param(type("D", (dict,), {})({1: 1}), KEY_NOT_STR, id="dict-subclass-key"),
        ],
    )
    def test_subclass_refusals(self, value, message):
        assert refusal(value) == message

    def test_ordered_dict_written_in_storage_order(self):
        value = collections.OrderedDict([("a", 1), ("b", 2)])
        value.move_to_end("a")
        assert list(value) == ["b", "a"]
        assert json_dumps(value) == '{"a":1,"b":2}'
        # The standard library follows the subclass's own order: a documented difference.
        assert stdlib_dumps(value) == '{"b":2,"a":1}'

    @pytest.mark.parametrize(
        "value",
        [
            pytest.param(collections.defaultdict(list, {"a": [1]}), id="defaultdict"),
            pytest.param(collections.Counter("abca"), id="counter"),
            pytest.param(collections.OrderedDict(z=1, a=2), id="ordereddict"),
        ],
    )
    def test_standard_dict_subclasses(self, value):
        assert json_dumps(value) == stdlib_dumps(value)


class Level(enum.IntEnum):
    LOW = 2
    HIGH = -(2**63)


class Permission(enum.IntFlag):
    READ = 4
    WRITE = 2


class Mode(enum.StrEnum):
    FAST = "x"
    QUOTED = 'say "hi"\n'


class MixedStr(str, enum.Enum):
    A = "é"


class MixedInt(int, enum.Enum):
    B = 9223372036854775807


class MixedFloat(float, enum.Enum):
    C = 0.1


class TestEnumerations:
    @pytest.mark.parametrize(
        ("member", "text"),
        [
            (Level.LOW, "2"),
            (Level.HIGH, "-9223372036854775808"),
            (Permission.READ, "4"),
            (Permission.READ | Permission.WRITE, "6"),
            (Mode.FAST, '"x"'),
            (Mode.QUOTED, '"say \\"hi\\"\\n"'),
            (MixedStr.A, '"é"'),
            (MixedInt.B, "9223372036854775807"),
            (MixedFloat.C, "0.1"),
        ],
        ids=str,
    )
    def test_member_written_as_its_value(self, member, text):
        assert json_dumps(member) == text
        assert json_dumps([member]) == f"[{text}]"
        assert stdlib_dumps(member) == text

    def test_str_enum_member_as_key(self):
        assert json_dumps({Mode.FAST: 1}) == '{"x":1}'

    def test_int_enum_member_as_key_refused(self):
        assert refusal({Level.LOW: 1}) == KEY_NOT_STR


BAD_VALUES = [
    pytest.param({1, 2}, UNSUPPORTED_TYPE, id="set"),
    pytest.param(b"x", UNSUPPORTED_TYPE, id="bytes"),
    pytest.param({1: "x"}, KEY_NOT_STR, id="int-key"),
    pytest.param(2**63, INT_OUT_OF_RANGE, id="int-above"),
    pytest.param(-(2**63) - 1, INT_OUT_OF_RANGE, id="int-below"),
    pytest.param(float("nan"), FLOAT_OUT_OF_RANGE, id="nan"),
    pytest.param(float("-inf"), FLOAT_OUT_OF_RANGE, id="minus-inf"),
    pytest.param(1e16, FLOAT_OUT_OF_RANGE, id="1e16"),
    pytest.param(5e-324, FLOAT_OUT_OF_RANGE, id="subnormal"),
]

PLACEMENTS = [
    pytest.param(lambda bad: bad, id="top"),
    pytest.param(lambda bad: [bad], id="list"),
    pytest.param(lambda bad: (1, "a", bad), id="tuple-last"),
    pytest.param(lambda bad: [bad, 1, 2], id="list-first"),
    pytest.param(lambda bad: {"k": bad}, id="dict-value"),
    pytest.param(lambda bad: {"a": 1, "b": [2, 3], "c": bad, "d": 4}, id="after-good-entries"),
    pytest.param(lambda bad: [1, [2, {"k": bad}]], id="nested"),
    pytest.param(lambda bad: nested("list", 500, bad), id="500-deep"),
    pytest.param(lambda bad: nested("list", MAX_DEPTH - 1, bad), id="at-depth-limit"),
    pytest.param(lambda bad: [bad, {1}, 2**64], id="first-of-several-bad"),
]


class TestRefusals:
    @pytest.mark.parametrize(("bad", "message"), BAD_VALUES)
    @pytest.mark.parametrize("place", PLACEMENTS)
    def test_message_at_any_depth(self, bad, message, place):
        assert refusal(place(bad)) == message

    @pytest.mark.parametrize(
        "key",
        [1, 1.5, True, False, None, (1,), b"k", frozenset()],
        ids=repr,
    )
    def test_non_str_keys(self, key):
        assert refusal({key: 1}) == KEY_NOT_STR
        assert refusal({"fine": 1, "also": [2], key: 3}) == KEY_NOT_STR
        assert refusal([{"a": {key: 1}}]) == KEY_NOT_STR

    def test_key_checked_before_its_item(self):
        assert refusal({1: {2}}) == KEY_NOT_STR

    def test_item_refused_after_its_key(self):
        assert refusal({"k": {2}}) == UNSUPPORTED_TYPE

    def test_int_overflow_not_chained(self):
        with pytest.raises(TypeError) as info:
            json_dumps([1, 10**30])
        assert info.value.args == (INT_OUT_OF_RANGE,)
        assert info.value.__context__ is None
        assert info.value.__suppress_context__ is False


class TestIntRange:
    @pytest.mark.parametrize(
        "value",
        [
            0,
            1,
            -1,
            9,
            10,
            -10,
            2**31,
            -(2**31),
            2**32,
            2**53 + 1,
            2**63 - 1,
            -(2**63),
            10**18,
            -(10**18),
        ],
    )
    def test_accepted(self, value):
        assert json_dumps(value) == str(value)
        assert json_dumps([value]) == f"[{value}]"

    @pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2**64, -(2**64), 10**100, -(10**100)])
    def test_refused(self, value):
        assert refusal(value) == INT_OUT_OF_RANGE


# A str value of 256 characters or more that is not ASCII is read 2048 characters at a time and
# put into the result as it is, or chunk by chunk where escapes are needed.
LONG_TEXTS = {
    "below-long": "中" * 255,
    "long": "中" * 256,
    "chunk": "é" * 2048,
    "chunk-and-one": "é" * 2049,
    "astral": "\U0001f600" * 5000,
    "mixed-kinds": ("a" * 1000 + "é" * 1000 + "中" * 1000 + "\U0001f600") * 3,
    "ascii-then-one": "a" * 5000 + "中",
    "escape-first": "\n" + "中" * 3000,
    "escape-last": "中" * 4096 + "\x1f",
    "escape-at-chunk-edges": "中" * 2047 + '"\\' + "中" * 2046 + "\t",
    "escapes-dense": "中\n\x00" * 3000,
    "byte-order-mark": "\ufeff" + "中" * 300 + "\n",
    "byte-order-mark-clean": "\ufeff" + "中" * 300,
    "line-separators": "\u2028\u2029\x7f" * 200,
}


class TestLongStrings:
    @pytest.mark.parametrize("text", LONG_TEXTS.values(), ids=LONG_TEXTS.keys())
    @pytest.mark.parametrize(
        "place",
        [
            pytest.param(lambda s: s, id="whole"),
            pytest.param(lambda s: [s, s, 1], id="twice-in-list"),
            pytest.param(lambda s: {"é": "中", "k": s, "k2": ["é", s]}, id="among-non-ascii"),
            pytest.param(lambda s: {s[:40]: s}, id="key-and-value"),
            pytest.param(lambda s: type("S", (str,), {})(s), id="subclass"),
        ],
    )
    def test_matches_standard_library(self, text, place):
        value = place(text)
        assert json_dumps(value) == stdlib_dumps(value)

    def test_joined_between_sparse_non_ascii_text(self):
        # Text long enough to be decoded in pieces around its few non-ASCII stretches, with a
        # str long enough to be joined in between: each range is cut at its own stretches. The
        # short one at the end, small next to the text before it, goes in as UTF-8.
        filler = ["x" * 100] * 500
        value = [filler, "é", filler, "中" * 60000, filler, "\U0001f600", filler, "é" * 300, "a"]
        assert json_dumps(value) == stdlib_dumps(value)

    @pytest.mark.parametrize("text", ["中文" * 32, "é\n" * 60 + "中", "\U0001f600" * 255])
    def test_medium_strings_in_a_document_of_them(self, text, layout_read):
        # Strs of 64 to 255 characters go in as UTF-8 until a few KiB of text show a document
        # made mostly of them; from then on they are put in as they are, with no UTF-8 form.
        records = [{"id": i, "text": (text + "x")[:-1]} for i in range(200)]
        last = records[-1]["text"]
        size = sys.getsizeof(last)
        assert json_dumps(records) == stdlib_dumps(records)
        assert sys.getsizeof(last) == size
        mixed = [{"id": i, "text": text, "pad": "x" * 2000} for i in range(20)]
        assert json_dumps(mixed) == stdlib_dumps(mixed)

    @pytest.mark.parametrize(
        "text",
        [
            pytest.param("日本語のツイート @user https://t.co/x\n" * 2 + "です", id="line-breaks"),
            pytest.param("\u65e5" * 100 + '"' + "\u65e5" * 100, id="one-quote"),
            pytest.param(("é" * 15 + "\n") * 15, id="latin-1-escape-per-16"),
            pytest.param(("é" * 14 + "\n") * 16, id="latin-1-escape-per-15"),
            pytest.param("\u65e5" * 254 + "\n", id="255-characters"),
            pytest.param("\u65e5" * 255 + "\n", id="256-characters"),
            pytest.param("\U0001f600\n" + "\u65e5" * 100, id="astral"),
        ],
    )
    def test_medium_strings_with_few_escapes_in_a_document_of_them(self, text, layout_read):
        # Such strs go into the text as UTF-8 where the processor compresses bytes in one step
        # (the rest as strs of their own), and no form is left on them either way.
        records = [{"id": i, "text": (text + "x")[:-1]} for i in range(100)]
        last = records[-1]["text"]
        size = sys.getsizeof(last)
        assert json_dumps(records) == stdlib_dumps(records)
        assert sys.getsizeof(last) == size
        records[-1]["text"] = text[:50] + "\udc00" + text[50:]
        with pytest.raises(UnicodeEncodeError):
            json_dumps(records)

    @pytest.mark.parametrize("first", ["中" * 3000, "中\n" * 1500, "\U0001f600\t" * 200])
    def test_written_into_the_text_when_a_small_part_of_it(self, first):
        # Long strs met early that end up a small part of the text are written into it as
        # UTF-8 at the end, with the stretches of non-ASCII text around them moved along.
        filler = ["x" * 100] * 1000
        value = [first, "é" * 300, filler, "é", filler, "\U0001f600", filler, first]
        assert json_dumps(value) == stdlib_dumps(value)

    @pytest.mark.parametrize(
        "text", ["中" * 256, "中" * 3000, "é\n" * 300], ids=["shortest", "clean", "escaped"]
    )
    def test_no_utf8_form_is_left_on_the_str(self, text, layout_read):
        # The interpreter keeps a str's UTF-8 form once made (sys.getsizeof counts it): a long
        # str is read without one, so the caller's strings grow by nothing. This also shows that
        # the str header reads as expected on this interpreter (else every str takes the UTF-8
        # path, which is exact but slower on long ones).
        fresh = (text + "x")[:-1]
        size = sys.getsizeof(fresh)
        assert json_dumps({"k": fresh}) == stdlib_dumps({"k": fresh})
        assert sys.getsizeof(fresh) == size


class TestLoneSurrogates:
    @pytest.mark.parametrize(
        "text",
        [
            "\ud800",
            "\udfff",  # noqa: PT014 (ruff takes lone surrogates for equal)
            "a\udc80",
            "\ud83d\ude00",
            "é\ud800é",
            "x" * 40 + "\udc00",
            # a short str that switches often, written from its code points when fresh
            "aéaéaéaéa\ud800éaéa",
            # long ones, read in chunks: the surrogate in the first chunk, in a later one, and
            # after text that needs escapes
            "\ud800" + "é" * 300,
            "中" * 5000 + "\udc00" + "中",
            "中\n" * 3000 + "\udfff",
        ],
        ids=ascii,
    )
    @pytest.mark.parametrize(
        "place",
        [
            pytest.param(lambda s: s, id="value"),
            pytest.param(lambda s: [1, s], id="in-list"),
            pytest.param(lambda s: {s: 1}, id="key"),
            pytest.param(lambda s: {"a": 1, s: 1}, id="later-key"),
            pytest.param(lambda s: {"k": [s]}, id="nested-value"),
            pytest.param(lambda s: type("S", (str,), {})(s), id="subclass-value"),
            pytest.param(lambda s: {type("S", (str,), {})(s): 0}, id="subclass-key"),
        ],
    )
    def test_interpreter_encoding_error(self, text, place):
        with pytest.raises(UnicodeEncodeError) as info:
            json_dumps(place(text))
        with pytest.raises(UnicodeEncodeError) as expected:
            text.encode("utf-8")
        error = info.value
        assert type(error) is UnicodeEncodeError
        assert (error.encoding, error.object, error.start, error.end, error.reason) == (
            expected.value.encoding,
            expected.value.object,
            expected.value.start,
            expected.value.end,
            expected.value.reason,
        )
        assert error.reason == "surrogates not allowed"
        assert error.__context__ is None

    def test_refusal_before_surrogate_wins(self):
        assert refusal([{1}, "\ud800"]) == UNSUPPORTED_TYPE

    def test_surrogate_before_refusal_wins(self):
        with pytest.raises(UnicodeEncodeError):
            json_dumps(["\ud800", {1}])


def dict_size_field(value: dict) -> ctypes.c_ssize_t:
    """The C field that len() reads for a dict (ma_used, just after the object header)."""
    field = ctypes.c_ssize_t.from_address(id(value) + 2 * ctypes.sizeof(ctypes.c_void_p))
    if field.value != len(value):
        pytest.skip("dict layout of this interpreter is not the one expected")
    return field


@contextlib.contextmanager
def understated_size(value: dict):
    """Makes the dict report one entry fewer than it holds. Python code cannot change a dict
    while json_dumps walks it (the walk runs no Python code), so the guard against a dict that
    yields more entries than its size is reached by setting the size field through ctypes."""
    field = dict_size_field(value)
    size = field.value
    field.value = size - 1
    try:
        yield value
    finally:
        field.value = size
    assert len(value) == size


KEYS_CHANGED = "dictionary keys changed during iteration"


class TestInternalFailure:
    def internal_failure(self, value) -> BaseException:
        try:
            json_dumps(value)
        except Exception as error:  # noqa: BLE001
            pytest.fail(f"caught as Exception: {error!r}")
        except BaseException as error:  # noqa: BLE001
            return error
        pytest.fail("no exception")

    def test_surplus_entry(self, capfd):
        with understated_size({"a": 1, "b": [2], "c": "three"}) as value:
            error = self.internal_failure(value)
        assert error.args == (KEYS_CHANGED,)
        assert str(error) == KEYS_CHANGED
        assert error.__context__ is None
        assert KEYS_CHANGED in capfd.readouterr().err

    def test_surplus_entry_nested(self, capfd):
        with understated_size({"a": 1, "b": 2}) as value:
            error = self.internal_failure([1, {"k": (value,)}])
        assert error.args == (KEYS_CHANGED,)
        assert KEYS_CHANGED in capfd.readouterr().err

    # With the size understated by one, the guard fails on the step after the entry that
    # took the count of entries still expected below zero; whatever fails before that step
    # (an entry's own refusal) is what the call reports.
    @pytest.mark.parametrize(
        ("entries", "expected"),
        [
            pytest.param(
                [("a", 1), ("b", object())], UNSUPPORTED_TYPE, id="surplus-entry-refused-first"
            ),
            pytest.param([("a", object()), ("b", 1)], UNSUPPORTED_TYPE, id="first-entry-refused"),
            pytest.param([(1, 1), ("b", 1)], KEY_NOT_STR, id="first-key-refused"),
            pytest.param([("a", 1), ("b", [2]), ("c", "3")], KEYS_CHANGED, id="last-entry-written"),
            pytest.param(
                [("a", 1), ("b", [2, object()])], UNSUPPORTED_TYPE, id="nested-refusal-first"
            ),
        ],
    )
    def test_order_of_refusal_and_guard(self, capfd, entries, expected):
        with understated_size(dict(entries)) as value:
            try:
                json_dumps(value)
            except BaseException as error:  # noqa: BLE001 - compared below
                caught = error
            else:
                pytest.fail("no exception")
        capfd.readouterr()
        assert caught.args == (expected,)
        assert (type(caught) is TypeError) == (expected != KEYS_CHANGED)

    def test_not_caught_by_except_exception(self, capfd):
        caught = None
        with understated_size({"a": 1, "b": 2}) as value:
            try:
                try:
                    json_dumps(value)
                except Exception:  # noqa: BLE001
                    caught = "Exception"
            except BaseException:  # noqa: BLE001
                caught = "BaseException"
        capfd.readouterr()
        assert caught == "BaseException"

    def test_exception_type(self, capfd):
        import quoril_accel

        with understated_size({"a": 1, "b": 2}) as value:
            first = self.internal_failure(value)
            second = self.internal_failure(value)
        capfd.readouterr()
        kind = type(first)
        assert type(second) is kind  # made once
        assert kind.__bases__ == (BaseException,)
        assert not issubclass(kind, Exception)
        assert kind.__module__ == "quoril_accel"
        assert kind.__name__ not in vars(quoril_accel)
        assert all(value is not kind for value in vars(quoril_accel).values())
        doc = kind.__doc__
        assert doc.startswith("\n") and doc.endswith("\n")
        assert len(doc.strip("\n").split("\n\n")) == 2

    def test_references_released(self, capfd):
        keys = ["key-a", "key-b", "key-c"]
        items = [float("1.5"), [float("2.5")], "item"]
        value = dict(zip(keys, items))
        watched = (value, *keys, *items, items[1][0])
        before = [sys.getrefcount(obj) for obj in watched]
        with understated_size(value):
            for _ in range(100):
                self.internal_failure([value])
        capfd.readouterr()
        assert [sys.getrefcount(obj) for obj in watched] == before

    def test_next_call_is_clean(self, capfd):
        with understated_size({"a": 1, "b": 2}) as value:
            self.internal_failure(value)
        capfd.readouterr()
        assert json_dumps(value) == '{"a":1,"b":2}'
