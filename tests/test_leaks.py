"""Nothing leaks and nothing is released twice: memory blocks and reference counts stay flat over
many calls, on success and on every failure path of json_dumps and of argument handling."""

from __future__ import annotations

import contextlib
import ctypes
import gc
import sys

import pytest
from support.capi import vectorcall
from support.limits import MAX_DEPTH
from support.nesting import nested

from quoril_accel import json_dumps, multipart_sections

ITERATIONS = 10_000
WARM_UP = 500
# Allocated blocks may move by a few through interpreter caches; a leak of one object per call
# moves them by thousands.
TOLERANCE = 64


class StrKey(str):
    pass


class IntValue(int):
    pass


class FloatValue(float):
    pass


class DictValue(dict):
    pass


class ListValue(list):
    pass


class TupleValue(tuple):
    pass


class BytesValue(bytes):
    pass


class UnprintableName(str):
    def __str__(self):
        raise ValueError("no text")


def self_containing():
    value: list = [1, "a"]
    value.append(value)
    return value


BODY = b"--b\r\nname: a\r\n\r\npayload\r\n--b--\r\n"
DELIMITER = b"--b"


def text(value: str) -> str:
    """A str made at run time: literals may be interned, and interned strings are immortal."""
    return (value + "\u200b")[:-1]


def number(value: int) -> int:
    """An int outside the cached (immortal) small ints."""
    return value + 10**6


# Each path: the function, its positional and keyword arguments, and what it raises. The leaves
# are mortal objects, so that their reference counts show whether a reference was kept.
SUCCESS_VALUE = {
    text("list"): [
        number(1),
        -number(1),
        2.5,
        -0.0,
        None,
        True,
        text('é\n"'),
        [text("nested"), (text("tuple"), number(3))],
    ],
    StrKey("subclass key"): DictValue(
        a=ListValue([IntValue(5), FloatValue(1.5)]), b=TupleValue((StrKey("s"),))
    ),
    text("big"): [number(i) for i in range(100)],
    text("text"): "x" * 300 + "\u4e2d" * 50,
    # Long and not ASCII: put into the result as they are, or by chunks when they need escapes.
    text("long"): [text("\u4e2d" * 3000), text("\u4e2d\n" * 2500), text("é" * 300)],
}

PATHS = [
    pytest.param(json_dumps, (SUCCESS_VALUE,), {}, None, id="json-success"),
    pytest.param(
        json_dumps,
        ([number(1), {text("key"): (text("t"), {number(1), 2.5})}],),
        {},
        TypeError,
        id="unsupported-type",
    ),
    pytest.param(
        json_dumps,
        ({text("a"): 1.5, text("b"): [2.5], number(3): text("c")},),
        {},
        TypeError,
        id="key-not-str",
    ),
    pytest.param(json_dumps, ({text("a"): 1.5, (1, 2): 2.5},), {}, TypeError, id="tuple-key"),
    pytest.param(json_dumps, ([number(1), {text("key"): 2**64}],), {}, TypeError, id="int-range"),
    pytest.param(json_dumps, ([number(1), -(10**30)],), {}, TypeError, id="int-range-negative"),
    pytest.param(json_dumps, ({text("f"): [1.5, float("nan")]},), {}, TypeError, id="float-range"),
    pytest.param(
        json_dumps, ([text("ok"), "\ud800" * 2],), {}, UnicodeEncodeError, id="surrogate-value"
    ),
    pytest.param(
        json_dumps,
        ([text("\u4e2d" * 300), text("\u4e2d\n" * 3000 + "\ud800")],),
        {},
        UnicodeEncodeError,
        id="surrogate-in-long-value",
    ),
    pytest.param(
        json_dumps,
        ([text("\u4e2d" * 300), text("\u4e2d\n" * 3000), {1}],),
        {},
        TypeError,
        id="refusal-after-long-values",
    ),
    pytest.param(
        json_dumps,
        ({text("ok"): 2.5, "\udfff" * 2: 2.5},),
        {},
        UnicodeEncodeError,
        id="surrogate-key",
    ),
    pytest.param(json_dumps, (nested("list", MAX_DEPTH + 1),), {}, TypeError, id="depth"),
    pytest.param(
        json_dumps, ([{text("a"): [nested("list", MAX_DEPTH)]}],), {}, TypeError, id="depth-mixed"
    ),
    pytest.param(json_dumps, (self_containing(),), {}, TypeError, id="cycle"),
    pytest.param(json_dumps, (), {}, TypeError, id="json-missing"),
    pytest.param(json_dumps, ([number(1)], [number(2)]), {}, TypeError, id="json-too-many"),
    pytest.param(
        json_dumps, ([number(1)],), {"value": [number(2)]}, TypeError, id="json-duplicate"
    ),
    pytest.param(
        json_dumps, ([number(1)],), {"indent": [number(2)]}, TypeError, id="json-unexpected"
    ),
    pytest.param(json_dumps, (), {"\udc80": [number(2)]}, TypeError, id="json-surrogate-keyword"),
    pytest.param(
        json_dumps, (), {StrKey("other"): [number(2)]}, TypeError, id="json-subclass-keyword"
    ),
    pytest.param(
        json_dumps,
        ([number(1)],),
        {UnprintableName("x"): [number(2)]},
        TypeError,
        id="json-unprintable-keyword",
    ),
    pytest.param(multipart_sections, (BODY, DELIMITER), {}, None, id="multipart-success"),
    pytest.param(
        multipart_sections,
        (BytesValue(BODY),),
        {"delimiter": BytesValue(DELIMITER)},
        None,
        id="multipart-subclasses",
    ),
    pytest.param(multipart_sections, (), {}, TypeError, id="multipart-missing-both"),
    pytest.param(multipart_sections, (BODY,), {}, TypeError, id="multipart-missing-one"),
    pytest.param(
        multipart_sections, (BODY, DELIMITER, DELIMITER), {}, TypeError, id="multipart-too-many"
    ),
    pytest.param(
        multipart_sections, (BODY, DELIMITER), {"body": BODY}, TypeError, id="multipart-duplicate"
    ),
    pytest.param(
        multipart_sections,
        (BODY,),
        {"delimiter": DELIMITER, "boundary": DELIMITER},
        TypeError,
        id="multipart-unexpected",
    ),
    pytest.param(
        multipart_sections, (text("text"), DELIMITER), {}, TypeError, id="conversion-body"
    ),
    pytest.param(multipart_sections, (BODY, None), {}, TypeError, id="conversion-delimiter-none"),
    pytest.param(
        multipart_sections,
        (bytearray(BODY), memoryview(DELIMITER)),
        {},
        TypeError,
        id="conversion-both",
    ),
    pytest.param(multipart_sections, (BODY, b""), {}, TypeError, id="empty-delimiter"),
]

# Immortal objects (3.12 on) report a fixed, very large count.
MORTAL_BELOW = 1 << 20


def run(function, args, kwargs, raises) -> None:
    if raises is None:
        function(*args, **kwargs)
        return
    try:
        function(*args, **kwargs)
    except raises:
        pass
    else:
        raise AssertionError("no exception")


def watched_objects(args, kwargs) -> list[object]:
    """Every object reachable from the arguments (containers, elements, keys, items)."""
    seen: dict[int, object] = {}
    stack = [*args, *kwargs.keys(), *kwargs.values()]
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        seen[id(item)] = item
        if isinstance(item, (list, tuple)):
            stack.extend(item)
        elif isinstance(item, dict):
            stack.extend(dict.keys(item))
            stack.extend(dict.values(item))
    return list(seen.values())


def allocated_blocks_after(call, iterations: int) -> int:
    for _ in range(WARM_UP):
        call()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(iterations):
        call()
    gc.collect()
    return sys.getallocatedblocks() - before


class TestLeaks:
    @pytest.mark.parametrize(("function", "args", "kwargs", "raises"), PATHS)
    def test_allocated_blocks_flat(self, function, args, kwargs, raises, unraisable_types):
        growth = allocated_blocks_after(lambda: run(function, args, kwargs, raises), ITERATIONS)
        assert growth < TOLERANCE

    @pytest.mark.parametrize(("function", "args", "kwargs", "raises"), PATHS)
    def test_reference_counts_unchanged(self, function, args, kwargs, raises, unraisable_types):
        objects = [
            obj for obj in watched_objects(args, kwargs) if sys.getrefcount(obj) < MORTAL_BELOW
        ]
        assert objects or not (args or kwargs)
        run(function, args, kwargs, raises)
        before = [sys.getrefcount(obj) for obj in objects]
        for _ in range(100):
            run(function, args, kwargs, raises)
            assert [sys.getrefcount(obj) for obj in objects] == before

    def test_unprintable_keyword_reported_each_time(self, unraisable_types):
        for _ in range(10):
            run(json_dumps, ([1],), {UnprintableName("x"): [2]}, TypeError)
        assert unraisable_types == [ValueError] * 10


class NotAName:
    def __str__(self):
        raise ValueError("unprintable")


C_PATHS = [
    pytest.param(json_dumps, ([1],), [(number(5), [2])], id="int-name"),
    pytest.param(json_dumps, ([1],), [(NotAName(), [2])], id="unprintable-name"),
    pytest.param(json_dumps, (), [(text("value"), [1]), (text("value"), [2])], id="repeated-name"),
    pytest.param(multipart_sections, (BODY,), [(b"delimiter", DELIMITER)], id="bytes-name"),
]


class TestLeaksThroughTheCProtocol:
    @pytest.mark.parametrize(("function", "positional", "keywords"), C_PATHS)
    def test_flat(self, function, positional, keywords, unraisable_types):
        def call():
            try:
                vectorcall(function, positional, keywords)
            except TypeError:
                pass

        objects = [*positional, *(obj for pair in keywords for obj in pair)]
        call()
        gc.collect()  # ctypes leaves a reference cycle behind each call
        before = [sys.getrefcount(obj) for obj in objects]
        assert allocated_blocks_after(call, ITERATIONS // 2) < TOLERANCE
        assert [sys.getrefcount(obj) for obj in objects] == before


@contextlib.contextmanager
def understated_size(value: dict):
    """The dict reports one entry fewer than it holds (see test_json_encoder): the only way to
    reach the guard against a dict yielding surplus entries, since no Python code runs mid-walk."""
    field = ctypes.c_ssize_t.from_address(id(value) + 2 * ctypes.sizeof(ctypes.c_void_p))
    if field.value != len(value):
        pytest.skip("dict layout of this interpreter is not the one expected")
    field.value -= 1
    try:
        yield value
    finally:
        field.value += 1


class TestInternalFailureLeaks:
    def test_flat(self, capfd):
        value = {text("a"): [1.5], text("b"): text("two"), text("c"): {text("d"): number(3)}}
        objects = watched_objects((value,), {})

        def call():
            try:
                json_dumps([value])
            except Exception:
                raise
            except BaseException:  # noqa: BLE001, S110 - the internal failure expected here
                pass

        with understated_size(value):
            call()
            before = [sys.getrefcount(obj) for obj in objects]
            growth = allocated_blocks_after(call, 2000)
            after = [sys.getrefcount(obj) for obj in objects]
        capfd.readouterr()
        assert growth < TOLERANCE
        assert after == before
