"""JSON benchmark: quoril_accel.json_dumps against the standard library and the fast encoders.

Prints one table: rows are payloads, columns are contenders, each cell the contender's time per
call divided by json_dumps's (so "json.dumps 8.1x" means json_dumps is 8.1 times faster), with a
pass/fail mark where a target applies. json_dumps's own time per call is printed small, as
context only. Every contender's output is compared with json_dumps's before it is timed; a
contender whose text differs is not timed on that payload and the table says why.

Run through bench/run.py (``make bench``), or alone: ``python bench/bench_json.py [--quick]``.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import random
import statistics
import sys
import time
from dataclasses import dataclass, field
from typing import TextIO

import harness
import hostile_json
import payloads

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "alloc_floor"))
import build_floor
import string_shapes
from harness import Bar, Target

CORPORA = ["twitter", "citm_catalog", "canada", "github"]

# Targets: the least ratio (contender time / json_dumps time) that counts as met.
JSON_DUMPS_TARGET = Target(
    "json.dumps", "json.dumps >= 6x on every payload", "issue 2 (the JSON encoder)", minimum=6.0
)
ORJSON_PARITY_TARGET = Target(
    "orjson",
    "orjson >= 1.00x on twitter, citm_catalog, github and small-object",
    "issue 2 (the JSON encoder)",
    minimum=1.0,
)
ORJSON_FLOAT_TARGET = Target(
    "orjson",
    "orjson >= 1.00x on canada, geometry-like and random-doubles",
    "issue 11 (float digits written here)",
    minimum=1.0,
)
NEVER_SLOWER_TARGET = Target(
    "json.dumps",
    "json.dumps >= 1x on every string shape, adversarial-search row and per-item row",
    "the speed rule: never slower than the Python path on any input a client can send",
    minimum=1.0,
)
ORJSON_PARITY_ROWS = {
    "twitter",
    "citm_catalog",
    "github",
    "small-object",
    "twitter-like",
    "catalog-like",
}
ORJSON_FLOAT_ROWS = {"canada", "geometry-like", "random-doubles"}
# --- ints: set in issue 22 (ints of every size, within the limited API) ---
INT_ROWS = set(payloads.int_classes(seed=0))  # the row names only
ORJSON_INT_TARGET = Target(
    "orjson", "orjson >= 1.00x on every int class", "issue 22 (ints of every size)", minimum=1.0
)
MSGSPEC_INT_TARGET = Target(
    "msgspec", "msgspec >= 1.00x on every int class", "issue 22 (ints of every size)", minimum=1.0
)
INT_FLOOR_SOURCE = build_floor.HERE / "int_floor.c"
# --- github-shaped documents and per-item costs: set in issues 22 and 23 ---
GITHUB_TARGET = Target(
    "orjson",
    "orjson >= 1.10x on github, cached and fresh",
    "issue 22 (github-shaped documents)",
    minimum=1.1,
)
PER_ITEM_TARGET = Target(
    "orjson",
    "orjson >= 0.67x on every per-item row (within 1.5x of orjson)",
    "issue 23 (per-item costs)",
    minimum=1 / 1.5,
)
PER_ITEM_COUNT = 20_000


class EmptyRecord(dict):
    pass


def per_item_rows() -> dict[str, list[object]]:
    """Lists of PER_ITEM_COUNT items of one kind each: what the walk costs per item, with the
    item's own writing as small as it gets."""
    rng = random.Random(23)
    n = PER_ITEM_COUNT
    ints = payloads.int_classes(seed=23)
    return {
        "per item: None": [None] * n,
        "per item: bools": [rng.random() < 0.5 for _ in range(n)],
        "per item: empty lists": [[] for _ in range(n)],
        "per item: empty dicts": [{} for _ in range(n)],
        "per item: empty dict subclasses": [EmptyRecord() for _ in range(n)],
        "per item: empty strs": [""] * n,
        **{f"per item: {name}": values[:n] for name, values in ints.items()},
    }


PER_ITEM_ROWS = set(per_item_rows())  # the row names only
TARGETS = [
    JSON_DUMPS_TARGET,
    ORJSON_PARITY_TARGET,
    ORJSON_FLOAT_TARGET,
    NEVER_SLOWER_TARGET,
    ORJSON_INT_TARGET,
    MSGSPEC_INT_TARGET,
    GITHUB_TARGET,
    PER_ITEM_TARGET,
]
# Rows that get a second row where every timed call sees freshly built str objects (a copy
# made by json.loads), as in a request handler: those whose strs are non-ASCII enough for the
# UTF-8 cache to matter, and github (issue 22).
FRESH_ROWS = ["twitter-like", "twitter", "github", "cjk-records"]


# --- rows found by the adversarial search (bench/hostile_json.py) ----------------------------------
# The worst shapes of its 30-minute run on this code, against json.dumps and against orjson, kept
# as rows (each value built as the search built it; the str rows also on freshly built strings).
HOSTILE_SHAPES = {
    "search: 5,000 strs of 65 mixed widths, an escape every 16": hostile_json.Shape(
        items="str", count=5000, length=65, alphabet="mixed-widths", escapes=16
    ),
    "search: 5,000 emoji strs of 65, an escape every 2": hostile_json.Shape(
        items="str", count=5000, length=65, alphabet="emoji", escapes=2
    ),
    "search: 1,000 keys of 255 Latin-1 and ASCII, an escape every 2": hostile_json.Shape(
        items="key", count=1000, length=255, alphabet="latin1+ascii", escapes=2
    ),
    "search: 20,000 str-subclass values of 128 CJK, an escape every 5": hostile_json.Shape(
        items="str", count=20000, length=128, alphabet="cjk", escapes=5, subclass=True
    ),
    "search: 40,000 keys and values of 65 mixed widths, an escape every 16": hostile_json.Shape(
        items="key+str", count=40000, length=65, alphabet="mixed-widths", escapes=16
    ),
    "search: 32,000 strs of 65 mixed widths": hostile_json.Shape(
        items="str", count=32000, length=65, alphabet="mixed-widths"
    ),
    "search: 1,000 keys and values of 127 emoji": hostile_json.Shape(
        items="key+str", count=1000, length=127, alphabet="emoji"
    ),
    "search: 2,000 keys of 255 emoji": hostile_json.Shape(
        items="key", count=2000, length=255, alphabet="emoji"
    ),
    "search: 20,000 keys and values of 64 emoji and ASCII, an escape every 5": hostile_json.Shape(
        items="key+str", count=20000, length=64, alphabet="emoji+ascii", wide_last=3, escapes=5
    ),
    "search: one str of 5,072 ASCII, an escape every 80, CJK last": hostile_json.Shape(
        items="str", count=1, length=5072, alphabet="one-wide-last", wide_last=2, escapes=80
    ),
    "search: 5,000 str-subclass values of 127 emoji, an escape every 80": hostile_json.Shape(
        items="str",
        count=5000,
        length=127,
        alphabet="emoji",
        wide_last=2,
        escapes=80,
        subclass=True,
    ),
    "search: 6,400 keys and values of 511 mixed widths, an escape every 80": hostile_json.Shape(
        items="key+str", count=6400, length=511, alphabet="mixed-widths", wide_last=2, escapes=80
    ),
    "search: 5,000 keys of 300 ASCII, an escape every 80, emoji last": hostile_json.Shape(
        items="key", count=5000, length=300, alphabet="one-wide-last", wide_last=3, escapes=80
    ),
    "search: 3,000 keys and values of 511 ASCII, one emoji in 8, an escape every 80": (
        hostile_json.Shape(
            items="key+str", count=3000, length=511, alphabet="ascii+rare-emoji", escapes=80
        )
    ),
    "search: 20,000 keys and values of 159 emoji, an escape every 80": hostile_json.Shape(
        items="key+str", count=20000, length=159, alphabet="emoji", escapes=80
    ),
    "search: 5,000 None": hostile_json.Shape(items="none", count=5000),
    "search: 5,000 empty dicts": hostile_json.Shape(items="empty-dict", count=5000),
}
FRESH_ROWS += [
    name for name, shape in HOSTILE_SHAPES.items() if shape.items in ("str", "key", "key+str")
]


def hostile_rows() -> dict[str, object]:
    return {name: hostile_json.builder(shape, seed=0)() for name, shape in HOSTILE_SHAPES.items()}


@dataclass
class Settings:
    rounds: int  # interleaved rounds; each times one batch of every contender
    batch_seconds: float  # a batch repeats the call until it takes about this long
    fresh_rounds: int  # single calls on fresh copies, per contender

    shape_rounds: int  # single calls on fresh values of each string shape, per contender


FULL = Settings(rounds=21, batch_seconds=0.02, fresh_rounds=25, shape_rounds=7)
QUICK = Settings(rounds=5, batch_seconds=0.004, fresh_rounds=5, shape_rounds=2)


# --- contenders ---------------------------------------------------------------------------------


@dataclass
class Contender:
    name: str
    expr: str  # the timed expression, in terms of `f` (the library function) and `v`
    function: object = None  # None when the library is not installed
    absent_reason: str = ""
    shown: bool = True  # False for the helper measurement of orjson without .decode()
    timer: object = None

    @property
    def available(self) -> bool:
        return self.function is not None


def _load_contenders() -> list[Contender]:
    def attempt(name: str, expr: str, loader, shown: bool = True) -> Contender:
        try:
            function = loader()
            contender = Contender(name, expr, function, shown=shown)
        except ImportError as error:
            contender = Contender(
                name, expr, None, f"not installed ({error.name or error})", shown=shown
            )
        contender.timer = harness.make_timer(expr)
        return contender

    def accel():
        import quoril_accel

        return quoril_accel.json_dumps

    def orjson_dumps():
        import orjson

        return orjson.dumps

    def msgspec_encode():
        import msgspec.json

        return msgspec.json.encode

    def ujson_dumps():
        import ujson

        return ujson.dumps

    def ssrjson_dumps():
        import ssrjson

        return ssrjson.dumps

    return [
        attempt("json_dumps", "f(v)", accel),
        attempt(
            "json.dumps", 'f(v, ensure_ascii=False, separators=(",", ":"))', lambda: json.dumps
        ),
        attempt("orjson", "f(v).decode()", orjson_dumps),
        attempt("msgspec", "f(v).decode()", msgspec_encode),
        attempt("ujson", "f(v, ensure_ascii=False)", ujson_dumps),
        attempt("ssrjson", "f(v)", ssrjson_dumps),
        attempt("orjson bytes", "f(v)", orjson_dumps, shown=False),
    ]


def _call(contender: Contender, value: object) -> str:
    return eval(contender.expr, {"f": contender.function, "v": value})


def _number_at(text: str, index: int) -> str:
    start = index
    while start > 0 and text[start - 1] in "0123456789.-+eE":
        start -= 1
    end = index
    while end < len(text) and text[end] in "0123456789.-+eE":
        end += 1
    return text[start:end]


def _difference(expected: str, actual: object) -> str:
    """A short reason why `actual` is not json_dumps's text `expected`."""
    if isinstance(actual, bytes):
        return "returns bytes"
    if not isinstance(actual, str):
        return f"returns {type(actual).__name__}"
    index = next(
        (i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
        min(len(expected), len(actual)),
    )
    if actual[index : index + 2] == "\\/":
        return "escapes '/' as '\\/'"
    if actual[index : index + 2] == "\\u" and index < len(expected) and ord(expected[index]) > 0x7F:
        return "escapes non-ASCII as \\uXXXX"
    if index < len(actual) and actual[index] in " \n":
        return "writes whitespace"
    if index < len(expected) and (
        expected[index] in "0123456789.-eE" or actual[index : index + 1] in "0123456789.-eE"
    ):
        ours, theirs = _number_at(expected, index), _number_at(actual, index)
        return f"float text: {theirs} for {ours}"
    return f"text differs at char {index}: {actual[max(0, index - 8) : index + 8]!r}"


# --- timing --------------------------------------------------------------------------------------


@dataclass
class Timing:
    samples: list[float] = field(default_factory=list)  # seconds per call, one per batch

    @property
    def best(self) -> float:
        return min(self.samples)

    @property
    def median(self) -> float:
        return statistics.median(self.samples)


def time_batches(
    contenders: list[Contender], value: object, settings: Settings, rng: random.Random
) -> dict[str, Timing]:
    """Interleaved rounds: each round runs one batch of every contender, in a shuffled order."""
    counts = {
        c.name: harness.calibrate(c.timer, value, c.function, settings.batch_seconds)
        for c in contenders
    }

    by_name = {c.name: c for c in contenders}

    def batch(name: str) -> float:
        c, n = by_name[name], counts[name]
        return c.timer(value, n, c.function) / n

    samples = harness.interleave(list(by_name), batch, settings.rounds, rng=rng)
    return {name: Timing(times) for name, times in samples.items()}


def time_fresh(
    contenders: list[Contender], text: str, settings: Settings, rng: random.Random
) -> tuple[dict[str, Timing], Timing]:
    """Single calls, each on a copy rebuilt with json.loads outside the timed region, so that no
    str has its UTF-8 form cached yet. Also times json_dumps's second call on the same copy."""
    second = Timing()
    for c in contenders:  # warm-up on a throwaway copy
        c.timer(json.loads(text), 1, c.function)

    by_name = {c.name: c for c in contenders}

    def single(name: str) -> float:
        c = by_name[name]
        copy = json.loads(text)
        elapsed = c.timer(copy, 1, c.function)
        if name == "json_dumps":
            second.samples.append(c.timer(copy, 1, c.function))
        del copy
        return elapsed

    samples = harness.interleave(list(by_name), single, settings.fresh_rounds, rng=rng)
    return {name: Timing(times) for name, times in samples.items()}, second


def sweep_string_shapes(
    contenders: list[Contender], settings: Settings, rng: random.Random
) -> list[tuple[str, float]]:
    """json.dumps time / json_dumps time on each string shape (bench/string_shapes.py), each
    the best of single calls on values built fresh outside the timed region; slowest first."""
    by_name = {c.name: c for c in contenders if c.name in ("json_dumps", "json.dumps")}
    ratios = []
    for name, make in string_shapes.shapes().items():
        value = make()
        if by_name["json_dumps"].function(value) != json.dumps(
            value, ensure_ascii=False, separators=(",", ":")
        ):
            raise SystemExit(f"bench_json: json_dumps differs from json.dumps on {name}")

        def single(contender: str, make=make) -> float:
            c = by_name[contender]
            fresh = make()
            return c.timer(fresh, 1, c.function)

        samples = harness.interleave(list(by_name), single, settings.shape_rounds, rng=rng)
        ratios.append((name, min(samples["json.dumps"]) / min(samples["json_dumps"])))
    return sorted(ratios, key=lambda item: item[1])


# --- rows ------------------------------------------------------------------------------------------


@dataclass
class Row:
    name: str
    size: int  # bytes of compact JSON
    timings: dict[str, Timing] = field(default_factory=dict)
    skipped: dict[str, str] = field(default_factory=dict)  # contender -> reason
    refused: str = ""  # json_dumps refused the payload
    base: str = ""  # for a fresh-strings row: the row it derives from
    second_call: Timing | None = None

    def ratio(self, contender: str) -> float | None:
        if contender not in self.timings or "json_dumps" not in self.timings:
            return None
        return self.timings[contender].best / self.timings["json_dumps"].best

    def target_name(self) -> str:
        return self.base or self.name


def target_for(row: Row, contender: str) -> Target | None:
    name = row.target_name()
    if contender == "json.dumps":
        # The adversarial search's rows are built to be slow: they carry the never-slower rule.
        if name in HOSTILE_SHAPES or name in PER_ITEM_ROWS:
            return NEVER_SLOWER_TARGET
        return JSON_DUMPS_TARGET
    if name in PER_ITEM_ROWS:
        return PER_ITEM_TARGET if contender == "orjson" else None
    if name == "github" and contender == "orjson":
        return GITHUB_TARGET
    if name in INT_ROWS:
        return {"orjson": ORJSON_INT_TARGET, "msgspec": MSGSPEC_INT_TARGET}.get(contender)
    if contender == "orjson":
        if name in ORJSON_PARITY_ROWS:
            return ORJSON_PARITY_TARGET
        if name in ORJSON_FLOAT_ROWS:
            return ORJSON_FLOAT_TARGET
    return None


def _comparable(
    contenders: list[Contender], value: object, reference: str
) -> tuple[list[Contender], dict[str, str]]:
    timed, skipped = [], {}
    for c in contenders:
        if not c.available:
            skipped[c.name] = "absent"
            continue
        if c.name == "orjson bytes":
            timed.append(c)
            continue
        try:
            output = _call(c, value)
        except Exception as error:  # noqa: BLE001 - any refusal just means "not comparable"
            skipped[c.name] = f"raises {type(error).__name__}: {error}"
            continue
        if output != reference:
            skipped[c.name] = _difference(reference, output)
            continue
        timed.append(c)
    return timed, skipped


def measure_row(
    name: str, value: object, contenders: list[Contender], settings: Settings, rng: random.Random
) -> tuple[Row, list[Contender]]:
    accel = contenders[0]
    try:
        reference = accel.function(value)
    except Exception as error:  # noqa: BLE001 - a refusal is reported in the row
        return Row(name, 0, refused=f"{type(error).__name__}: {error}"), []
    row = Row(name, len(reference.encode()))
    timed, row.skipped = _comparable(contenders, value, reference)
    gc.collect()
    gc.disable()
    try:
        row.timings = time_batches(timed, value, settings, rng)
    finally:
        gc.enable()
    return row, timed


def measure_fresh_row(
    base: Row, value: object, timed: list[Contender], settings: Settings, rng: random.Random
) -> Row:
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    row = Row(f"{base.name} (fresh strings)", base.size, skipped=dict(base.skipped), base=base.name)
    gc.collect()
    gc.disable()
    try:
        row.timings, row.second_call = time_fresh(timed, text, settings, rng)
    finally:
        gc.enable()
    return row


@dataclass
class FloatCost:
    name: str
    floats: int
    per_float_in_payload: float  # json_dumps time on the payload / number of floats
    flat_floats: dict[str, float]  # contender -> seconds per element, list of the same floats
    flat_ints: dict[str, float]  # contender -> seconds per element, list of as many small ints


def measure_float_cost(
    row: Row, value: object, contenders: list[Contender], settings: Settings, rng: random.Random
) -> FloatCost:
    floats = list(payloads.iter_floats(value))
    ints = [i % 100 for i in range(len(floats))]
    accel = contenders[0]
    wanted = [c for c in contenders if c.name in ("json_dumps", "orjson") and c.available]
    result = FloatCost(row.name, len(floats), row.timings["json_dumps"].best / len(floats), {}, {})
    for flat, into in ((floats, result.flat_floats), (ints, result.flat_ints)):
        reference = accel.function(flat)
        timed, _ = _comparable(wanted, flat, reference)
        gc.collect()
        gc.disable()
        try:
            timings = time_batches(timed, flat, settings, rng)
        finally:
            gc.enable()
        for name, timing in timings.items():
            into[name] = timing.best / len(flat)
    return result


@dataclass
class IntCost:
    name: str
    ints: int
    per_int: dict[str, float]  # contender -> seconds per int, from the row's timings
    floor: float | None  # seconds per int of the read floor, or None
    floor_ours: float | None  # json_dumps in the same rounds as the floor
    floor_text: float | None = None  # the read floor with each int's text written, or None


def measure_int_cost(
    row: Row, value: list, settings: Settings, rng: random.Random, accel: Contender
) -> IntCost:
    """Per-int costs of an int-class row, and the read floor: a C extension built here
    (bench/alloc_floor/int_floor.c) that reads every int through the same stable-ABI calls
    json_dumps makes (PyList_GetItem, PyLong_AsSsize_t) and writes nothing, and
    the same with each int's text written by a plain writer (and no str made), timed in
    interleaved rounds with json_dumps."""
    per_int = {name: timing.best / len(value) for name, timing in row.timings.items()}
    cost = IntCost(row.name, len(value), per_int, None, None)
    module, _ = build_floor.load(INT_FLOOR_SOURCE, "_int_floor")
    if module is None:
        return cost
    floor = Contender("floor", "f(v)", module.read_ints, timer=harness.make_timer("f(v)"))
    text = Contender(
        "floor + plain text", "f(v)", module.write_ints, timer=harness.make_timer("f(v)")
    )
    gc.collect()
    gc.disable()
    try:
        timings = time_batches([accel, floor, text], value, settings, rng)
    finally:
        gc.enable()
    cost.floor = timings["floor"].best / len(value)
    cost.floor_text = timings["floor + plain text"].best / len(value)
    cost.floor_ours = timings["json_dumps"].best / len(value)
    return cost


def loop_floor(settings: Settings) -> float:
    """Seconds per call of the timing loop around a builtin that does nothing (id)."""
    timer = harness.make_timer("f(v)")
    n = 200_000 if settings is FULL else 50_000
    return min(timer(None, n, id) / n for _ in range(5))


# --- report -------------------------------------------------------------------------------------------


def _format_time(seconds: float) -> str:
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.1f} us"
    return f"{seconds * 1e9:.0f} ns"


def _format_size(size: int) -> str:
    if size >= 1e6:
        return f"{size / 1e6:.2f} MB"
    if size >= 1e3:
        return f"{size / 1e3:.0f} KB"
    return f"{size} B"


@dataclass
class Check:
    row: str
    contender: str
    ratio: float
    target: Target


def render_table(
    rows: list[Row], contenders: list[Contender]
) -> tuple[list[str], list[str], list[Check]]:
    """Table lines, footnotes, and every target checked."""
    ok, bad, _ = harness.marks()
    shown = [c for c in contenders if c.shown and c.name != "json_dumps"]
    footnotes: list[str] = []
    checks: list[Check] = []

    def note(text: str) -> str:
        if text not in footnotes:
            footnotes.append(text)
        return f"[{footnotes.index(text) + 1}]"

    header = ["payload", "size", "json_dumps/call"] + [c.name for c in shown]
    body: list[list[str]] = []
    for row in rows:
        if row.refused:
            body.append(
                [row.name, "", "refused " + note("json_dumps refuses it: " + row.refused)]
                + [""] * len(shown)
            )
            continue
        accel = row.timings["json_dumps"]
        spread = accel.median / accel.best - 1
        cells = [row.name, _format_size(row.size), f"({_format_time(accel.best)} ±{spread:.0%})"]
        for c in shown:
            if c.name in row.skipped:
                reason = row.skipped[c.name]
                cells.append(
                    "absent" if reason == "absent" else "n/c " + note(f"{c.name}: {reason}")
                )
                continue
            ratio = row.ratio(c.name)
            if ratio is None:
                cells.append("-")
                continue
            target = target_for(row, c.name)
            mark = ""
            if target is not None:
                mark = " " + (ok if target.met(ratio) else bad)
                checks.append(Check(row.name, c.name, ratio, target))
            cells.append(f"{ratio:.2f}x{mark}")
        body.append(cells)
    lines = harness.format_table([[text] for text in header], body, "l" + "r" * (len(header) - 1))
    return lines, footnotes, checks


def render_chart(rows: list[Row], contenders: list[Contender]) -> list[str]:
    """Bars of log2(ratio) per payload and contender."""
    shown = [c for c in contenders if c.shown and c.name != "json_dumps"]
    groups = []
    for row in rows:
        if row.refused:
            continue
        bars = []
        for c in shown:
            reason = row.skipped.get(c.name, "not timed")
            missing = "absent" if reason == "absent" else "not comparable"
            bars.append(Bar(c.name, row.ratio(c.name), missing))
        groups.append((row.name, bars))
    return harness.render_chart("Ratio chart", "json_dumps", groups)


def save_png(rows: list[Row], contenders: list[Contender]) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        return None
    shown = [c for c in contenders if c.shown and c.name != "json_dumps"]
    rows = [row for row in rows if not row.refused]
    figure, axes = plt.subplots(figsize=(10, 0.6 * len(rows) * len(shown) / 3 + 2))
    height = 0.8 / len(shown)
    for k, c in enumerate(shown):
        bars = [(i + k * height, row.ratio(c.name)) for i, row in enumerate(rows)]
        bars = [(y, ratio) for y, ratio in bars if ratio is not None]
        axes.barh([y for y, _ in bars], [ratio for _, ratio in bars], height=height, label=c.name)
    axes.axvline(1.0, color="black", linewidth=0.8)
    axes.axvline(JSON_DUMPS_TARGET.minimum, color="grey", linestyle="--", linewidth=0.8)
    axes.set_xscale("log")
    axes.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}x"))
    axes.set_yticks([i + 0.4 - height / 2 for i in range(len(rows))], [row.name for row in rows])
    axes.invert_yaxis()
    axes.set_xlabel(
        "contender time / json_dumps time (higher: json_dumps faster; dashed: json.dumps target)"
    )
    axes.legend()
    figure.tight_layout()
    harness.RESULTS_DIR.mkdir(exist_ok=True)
    path = harness.RESULTS_DIR / "json_ratios.png"
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return str(path)


def _versions(contenders: list[Contender]) -> str:
    parts = []
    for module in ("orjson", "msgspec", "ujson", "ssrjson"):
        mod = sys.modules.get(module)
        if mod is not None:
            parts.append(f"{module} {getattr(mod, '__version__', '?')}")
    return ", ".join(parts)


def _load_corpora() -> tuple[dict[str, object], list[str]]:
    """The corpora that pass their checksum, decoded, and a note for each one left out."""
    paths, notes = harness.checked_corpora(CORPORA)
    return {
        name: json.loads(path.read_text(encoding="utf-8")) for name, path in paths.items()
    }, notes


# --- measuring ------------------------------------------------------------------------------------


@dataclass
class Results:
    settings: Settings
    contenders: list[Contender]
    rows: list[Row]
    float_costs: list[FloatCost]
    int_costs: list[IntCost]
    corpus_notes: list[str]  # corpora left out, and why
    string_shapes: list[tuple[str, float]]  # json.dumps / json_dumps per shape, slowest first
    floor: float  # seconds per call of the timing loop alone
    elapsed: float  # seconds the whole measurement took


def measure(settings: Settings, contenders: list[Contender]) -> Results:
    """Times every payload: the synthetic ones, then the corpora that are present."""
    rng = random.Random(1)
    started = time.perf_counter()
    values: dict[str, object] = payloads.generate()
    values.update(hostile_rows())
    values.update(per_item_rows())
    corpora, corpus_notes = _load_corpora()
    values.update(corpora)

    rows: list[Row] = []
    float_costs: list[FloatCost] = []
    int_costs: list[IntCost] = []
    for name, value in values.items():
        row, timed = measure_row(name, value, contenders, settings, rng)
        rows.append(row)
        if row.refused:
            continue
        if name in FRESH_ROWS:
            rows.append(measure_fresh_row(row, value, timed, settings, rng))
        if name in ORJSON_FLOAT_ROWS:
            float_costs.append(measure_float_cost(row, value, contenders, settings, rng))
        if name in INT_ROWS:
            int_costs.append(measure_int_cost(row, value, settings, rng, contenders[0]))
    shapes = sweep_string_shapes(contenders, settings, rng)
    floor = loop_floor(settings)
    elapsed = time.perf_counter() - started
    return Results(
        settings, contenders, rows, float_costs, int_costs, corpus_notes, shapes, floor, elapsed
    )


# --- reporting ------------------------------------------------------------------------------------


def report(results: Results, out: TextIO, chart: bool) -> None:
    """Prints the table, the targets with their origin, the float writer's cost and the caveats;
    with `chart`, the bars as well."""
    settings, contenders, rows = results.settings, results.contenders, results.rows
    ok, bad, _ = harness.marks()
    lines, footnotes, checks = render_table(rows, contenders)
    print(
        "JSON encoding: contender time / json_dumps time per call (higher = json_dumps faster)",
        file=out,
    )
    print(
        f"mode: {'quick' if settings is QUICK else 'full'}; each figure is the best of {settings.rounds} interleaved batches of ~{settings.batch_seconds * 1e3:.0f} ms"
        f" (fresh-strings rows: best of {settings.fresh_rounds} single calls)",
        file=out,
    )
    print(file=out)
    for text in lines:
        print(text, file=out)
    print(file=out)
    if footnotes:
        print(
            "n/c = not comparable: output differs from json_dumps's on that payload, so it is not timed there.",
            file=out,
        )
        for i, text in enumerate(footnotes, 1):
            print(f"  [{i}] {text}", file=out)
    absent = [c for c in contenders if c.shown and not c.available]
    if absent:
        print("absent = " + "; ".join(f"{c.name}: {c.absent_reason}" for c in absent), file=out)
    for note in results.corpus_notes:
        print(f"({note})", file=out)

    if results.string_shapes:
        print(file=out)
        slowest_name, slowest = results.string_shapes[0]
        mark = ok if NEVER_SLOWER_TARGET.met(slowest) else bad
        print(
            f"String shapes (bench/string_shapes.py: {len(results.string_shapes)} shapes of text a"
            " client can send, fresh values, best of"
            f" {settings.shape_rounds} single calls): json.dumps / json_dumps on the slowest three:",
            file=out,
        )
        for name, ratio in results.string_shapes[:3]:
            print(f"  {ratio:6.2f}x  {name}", file=out)
        print(f"  slowest {slowest:.2f}x {mark}", file=out)
        checks.append(
            Check(f"string shape '{slowest_name}'", "json.dumps", slowest, NEVER_SLOWER_TARGET)
        )

    missed = [check for check in checks if not check.target.met(check.ratio)]
    print(file=out)
    print(f"Targets ({ok} met, {bad} missed), each with where it comes from:", file=out)
    for text in harness.target_origins(TARGETS):
        print(text, file=out)
    print(
        "  Synthetic analogs carry their corpus's target (twitter-like, catalog-like, geometry-like: parity);"
        " fresh-strings rows carry their base row's.",
        file=out,
    )
    print(
        f"  {len(checks) - len(missed)} of {len(checks)} met."
        + (
            ""
            if not missed
            else " Missed: "
            + "; ".join(
                f"{check.row} vs {check.contender} {check.ratio:.3f}x < {check.target.minimum:.2f}x"
                for check in missed
            )
        ),
        file=out,
    )

    if results.float_costs:
        print(file=out)
        print(
            "Float writer cost (json_dumps, ns per element; orjson in brackets for reference):",
            file=out,
        )
        for cost in results.float_costs:
            floats = cost.flat_floats.get("json_dumps")
            ints = cost.flat_ints.get("json_dumps")
            ref_f = cost.flat_floats.get("orjson")
            ref_i = cost.flat_ints.get("orjson")
            bracket = lambda x: f" [{x * 1e9:.1f}]" if x is not None else ""
            print(
                f"  {cost.name}: {cost.floats} floats; whole payload {cost.per_float_in_payload * 1e9:.1f} ns/float;"
                f" flat list of the same floats {floats * 1e9:.1f}{bracket(ref_f)};"
                f" flat list of as many small ints {ints * 1e9:.1f}{bracket(ref_i)};"
                f" float text over int: ~{(floats - ints) * 1e9:.1f} ns",
                file=out,
            )

    if results.int_costs:
        print(file=out)
        shown = [c.name for c in contenders if c.shown and c.name not in ("json.dumps", "ujson")]
        print(
            "Int cost (ns per int, flat lists of 100,000, best batch; floor = every int read"
            " through PyList_GetItem and PyLong_AsSsize_t and nothing written, a C"
            " extension built here (bench/alloc_floor/int_floor.c), with json_dumps timed in the"
            " same rounds beside it; floor + plain text = the same with each int's text and a"
            " comma written into a buffer by a plain writer, two digits a step, and no str"
            " made):",
            file=out,
        )
        header = [
            [name]
            for name in ["class", *shown, "floor", "floor + plain text", "json_dumps - floor"]
        ]
        body = []
        for cost in results.int_costs:
            cells = [cost.name]
            cells += [
                f"{cost.per_int[name] * 1e9:.2f}" if name in cost.per_int else "-" for name in shown
            ]
            if cost.floor is None or cost.floor_text is None:
                cells += ["unavailable", "-", "-"]
            else:
                cells += [
                    f"{cost.floor * 1e9:.2f}",
                    f"{cost.floor_text * 1e9:.2f}",
                    f"{(cost.floor_ours - cost.floor) * 1e9:.2f}",
                ]
            body.append(cells)
        for text in harness.format_table(header, body, "l" + "r" * (len(header) - 1)):
            print(text, file=out)
        print(
            "  The floor is what the stable ABI leaves: json_dumps reads lists and ints through"
            " those calls only (no private layout), so no str-producing encoder within the"
            " limited API can go below it. Where the floor and the text of a plain writer"
            " together take longer than orjson (which reads an int's digits from its memory),"
            " json_dumps can come near orjson only by writing the text for less than a plain"
            " writer does; json_dumps - floor is its whole cost above the reads, the result str"
            " included.",
            file=out,
        )

    print(file=out)
    print("Caveats:", file=out)
    print(
        f"  - Machine: {harness.machine()}; Python {platform.python_version()}; {_versions(contenders)}."
        " Ratios are what this machine showed in this run; absolute times are context, not results."
        " '±' is json_dumps's median over its best: the run's noise. A shared or virtual machine"
        " can move ratios by several percent between runs.",
        file=out,
    )
    print(
        "  - orjson and msgspec return bytes; their time includes the .decode() to str that json_dumps's"
        " callers would otherwise need.",
        end="",
        file=out,
    )
    decode_shares = [
        1 - row.timings["orjson bytes"].best / row.timings["orjson"].best
        for row in rows
        if "orjson bytes" in row.timings and "orjson" in row.timings and not row.base
    ]
    if decode_shares:
        print(
            f" That decode is {min(decode_shares):.0%}-{max(decode_shares):.0%} of orjson's time here.",
            file=out,
        )
    else:
        print(file=out)
    for row in rows:
        if row.second_call is not None and "json_dumps" in row.timings:
            first = row.timings["json_dumps"].best
            again = row.second_call.best
            base = next((r for r in rows if r.name == row.base), None)
            cached = base.timings["json_dumps"].best if base else again
            print(
                f"  - UTF-8 cache ({row.base}): CPython keeps the UTF-8 form of a non-ASCII str once"
                " PyUnicode_AsUTF8AndSize has made it, so repeated calls on the same objects skip that"
                f" encoding. json_dumps on fresh strings: {_format_time(first)}; second call on the same"
                f" copy: {_format_time(again)}; batched (cached) row: {_format_time(cached)}: the cache"
                f" saves {1 - again / first:.0%} of a first call. The fresh-strings row times every"
                " contender that way (single calls on a just-built copy, copy made outside the timed"
                " region); the cache also costs memory, kept by each str.",
                file=out,
            )
    print(
        f"  - Each call runs in a compiled loop like timeit's; the loop around a do-nothing builtin costs"
        f" {results.floor * 1e9:.0f} ns per call, included in every contender's figure (it matters only for"
        " small-object). The garbage collector is off while timing.",
        file=out,
    )
    print(
        f"  - Synthetic payloads are generated from fixed seeds (bench/payloads.py); corpora are read from"
        f" {harness.CORPUS_DIR} when present and their checksums match bench/{harness.CHECKSUMS.name}."
        f" Total run time {results.elapsed:.0f} s.",
        file=out,
    )

    if chart:
        print(file=out)
        for text in render_chart(rows, contenders):
            print(text, file=out)
        png = save_png(rows, contenders)
        print(f"PNG chart: {png}" if png else "(no PNG: matplotlib is not installed)", file=out)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="bench_json", description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter batches (CI smoke)")
    parser.add_argument("--chart", action="store_true", help="also draw the ratios as bars")
    args = parser.parse_args(argv)
    contenders = _load_contenders()
    if not contenders[0].available:
        print(
            "bench_json: quoril_accel is not importable; build it with scripts/bootstrap.sh",
            file=sys.stderr,
        )
        return 1
    results = measure(QUICK if args.quick else FULL, contenders)
    report(results, sys.stdout, args.chart)
    return 0


if __name__ == "__main__":
    sys.exit(main())
