#!/usr/bin/env python3
"""An adversarial search for values that json_dumps encodes slowly.

A value is made by a generator from a few parameters (the `Shape`): what the items are (strs as
values, as dict keys or both; None, bools, ints, floats, empty and tiny containers; a mixture),
how many, and for strs their length, their alphabet (ASCII, Latin-1, CJK, emoji, mixes with
ASCII), their escapes, their type (str or a subclass) and their freshness (just built, so
without a UTF-8 form, or with the form made). The search starts from random shapes, then climbs:
it changes one parameter of one of the worst shapes found so far and keeps the change where it
makes json_dumps slower against the others. Each shape is timed in interleaved rounds against
json.dumps and orjson (orjson.dumps(v).decode()), on first encodes (each call gets a newly
built value) and on later ones (the same value again); its score is the worst of those ratios
(ours / json.dumps, and ours / orjson scaled by 1 / 1.5, the bound for those).

    bench/hostile_json.py --minutes 30 --out hostile.jsonl

prints each new worst shape and, at the end, the worst ten by each ratio. Every value is checked
against json.dumps before it is timed. Pin it to one core on a shared machine (taskset -c N).
"""

from __future__ import annotations

import argparse
import dataclasses
import gc
import json
import random
import sys
import time
from collections.abc import Callable

from quoril_accel import json_dumps

try:
    import orjson
except ImportError:  # the search then weighs json.dumps alone
    orjson = None

ALPHABETS = {
    "ascii": "abcdefghijklmnopqrstuvwxyz0123456789 ",
    "latin1": "éàüßøÿ\xa0",
    "latin1+ascii": "éàü abcdefgh",
    "cjk": "日本語中文字漢",
    "cjk+ascii": "日本語 ab cd",
    "emoji": "\U0001f600\U0001f389\U0001f680",
    "emoji+ascii": "\U0001f600 abc",
    "mixed-widths": "aé中\U0001f600",
    "ascii+rare-emoji": "abcdefg\U0001f600",
    "one-wide-last": "",  # ASCII with one character of another width at the end
}
WIDE_LAST = ["é", "\u0100", "中", "\U0001f600"]
ITEMS = [
    "str",
    "key",
    "key+str",
    "none",
    "bool",
    "int",
    "float",
    "empty-dict",
    "empty-list",
    "empty-str",
    "tiny-dict",
    "tiny-list",
    "mixture",
]


class Text(str):
    """A str subclass, read through the str's storage."""


@dataclasses.dataclass(frozen=True)
class Shape:
    items: str = "str"
    count: int = 100
    length: int = 16
    alphabet: str = "ascii"
    wide_last: int = 0
    escapes: int = 0  # one escape every this many characters (0: none)
    subclass: bool = False
    nested: bool = False  # the items inside records of a list, rather than a flat list

    def describe(self) -> str:
        return ", ".join(f"{f.name}={getattr(self, f.name)!r}" for f in dataclasses.fields(self))


def make_text(shape: Shape, rng: random.Random) -> str:
    if shape.alphabet == "one-wide-last":
        text = "a" * max(0, shape.length - 1) + WIDE_LAST[shape.wide_last % 4]
    else:
        letters = ALPHABETS[shape.alphabet]
        text = "".join(rng.choice(letters) for _ in range(shape.length))
    if shape.escapes:
        chars = list(text)
        for i in range(shape.escapes - 1, len(chars), shape.escapes):
            chars[i] = rng.choice('\n"\\\t\x01')
        text = "".join(chars)
    return text


def builder(shape: Shape, seed: int) -> Callable[[], object]:
    """A function that makes a new value of the shape each call (new strs without a UTF-8
    form; the same characters each time)."""
    rng = random.Random(seed)
    texts = [make_text(shape, rng) for _ in range(min(shape.count, 64))]
    cls = Text if shape.subclass else str

    def fresh(i: int) -> str:
        # Slicing a longer str gives a new str, never a shared one, without a form.
        base = texts[i % len(texts)]
        return cls((base + str(i) if shape.items in ("key", "key+str") else base + "x")[:-1])

    def item(i: int) -> object:
        kind = shape.items
        if kind == "mixture":
            kind = ("str", "none", "bool", "int", "float", "empty-dict", "tiny-list")[i % 7]
        if kind == "str":
            return fresh(i)
        if kind == "none":
            return None
        if kind == "bool":
            return i % 2 == 0
        if kind == "int":
            return (i * 7919) % (10 ** (1 + shape.length % 19))
        if kind == "float":
            return (i * 0.37 + 1) * 10 ** (shape.length % 12 - 4)
        if kind == "empty-dict":
            return {}
        if kind == "empty-list":
            return []
        if kind == "empty-str":
            return ""
        if kind == "tiny-dict":
            return {"k": i}
        if kind == "tiny-list":
            return [i]
        raise AssertionError(kind)

    def build() -> object:
        if shape.items in ("key", "key+str"):
            value = {
                fresh(i): (fresh(i) if shape.items == "key+str" else i) for i in range(shape.count)
            }
            return [value] if not shape.nested else [{"r": value}]
        items = [item(i) for i in range(shape.count)]
        if shape.nested:
            return [{"id": i, "v": x} for i, x in enumerate(items)]
        return items

    return build


def stdlib_dumps(value: object) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def orjson_dumps(value: object) -> str:
    return orjson.dumps(value).decode()


CONTENDERS: dict[str, Callable[[object], str]] = {"ours": json_dumps, "json": stdlib_dumps}
if orjson is not None:
    CONTENDERS["orjson"] = orjson_dumps


def time_shape(shape: Shape, rounds: int, budget: float) -> dict[str, float]:
    """The best time a call of each contender, first encodes and later ones, interleaved."""
    build = builder(shape, seed=hash(shape) & 0xFFFF)
    value = build()
    expected = stdlib_dumps(value)
    for name, dumps in CONTENDERS.items():
        if name != "json" and not (name == "orjson" and shape.subclass):
            got = dumps(value)
            if got != expected:
                raise AssertionError(f"{name} differs on {shape.describe()}")
    start = time.perf_counter()
    json_dumps(value)
    once = time.perf_counter() - start
    calls = max(1, min(50, int(budget / max(once, 1e-6))))
    best: dict[str, float] = {}
    names = list(CONTENDERS)
    gc.disable()
    try:
        for r in range(rounds):
            order = names if r % 2 == 0 else names[::-1]
            for name in order:
                dumps = CONTENDERS[name]
                values = [build() for _ in range(calls)]
                start = time.perf_counter_ns()
                for v in values:
                    dumps(v)
                first = (time.perf_counter_ns() - start) / calls
                start = time.perf_counter_ns()
                for _ in range(calls):
                    dumps(value)
                later = (time.perf_counter_ns() - start) / calls
                for key, t in ((f"{name}/first", first), (f"{name}/later", later)):
                    best[key] = min(best.get(key, float("inf")), t)
                del values
    finally:
        gc.enable()
    return best


def ratios(best: dict[str, float]) -> dict[str, float]:
    out = {}
    for when in ("first", "later"):
        out[f"json/{when}"] = best[f"ours/{when}"] / best[f"json/{when}"]
        if f"orjson/{when}" in best:
            out[f"orjson/{when}"] = best[f"ours/{when}"] / best[f"orjson/{when}"]
    return out


def score(found: dict[str, float]) -> float:
    worst_json = max(v for k, v in found.items() if k.startswith("json/"))
    worst_orjson = max((v for k, v in found.items() if k.startswith("orjson/")), default=0.0)
    return max(worst_json, worst_orjson / 1.5)


def random_shape(rng: random.Random, items: list[str] = ITEMS) -> Shape:
    return Shape(
        items=rng.choice(items),
        count=rng.choice([1, 2, 5, 20, 100, 1000, 5000, 20000]),
        length=rng.choice(
            [
                0,
                1,
                2,
                3,
                7,
                8,
                15,
                16,
                31,
                32,
                63,
                64,
                65,
                100,
                127,
                128,
                255,
                256,
                511,
                512,
                1023,
                1024,
                2048,
                4096,
                10000,
                65536,
            ]
        ),
        alphabet=rng.choice(list(ALPHABETS)),
        wide_last=rng.randrange(4),
        escapes=rng.choice([0, 0, 0, 1, 2, 5, 16, 80]),
        subclass=rng.random() < 0.2,
        nested=rng.random() < 0.3,
    )


def mutate(shape: Shape, rng: random.Random, items: list[str] = ITEMS) -> Shape:
    field = rng.choice(
        [
            "items",
            "count",
            "length",
            "alphabet",
            "wide_last",
            "escapes",
            "subclass",
            "nested",
            "length",
            "count",
        ]
    )
    if field == "count":
        return dataclasses.replace(
            shape, count=max(1, int(shape.count * rng.choice([0.5, 0.8, 1.25, 2])))
        )
    if field == "length":
        step = rng.choice([-64, -16, -1, 1, 16, 64]) if rng.random() < 0.5 else None
        length = shape.length + step if step else int(shape.length * rng.choice([0.5, 2]))
        return dataclasses.replace(shape, length=max(0, min(70000, length)))
    other = random_shape(rng, items)
    return dataclasses.replace(shape, **{field: getattr(other, field)})


def fits(shape: Shape) -> bool:
    """Keeps values to at most a few MB of text, so each shape times in well under a second."""
    per_item = shape.length + 8 if shape.items in ("str", "key", "key+str", "mixture") else 8
    return shape.count * per_item <= 4_000_000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=2.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", help="append every shape timed, as JSON lines")
    parser.add_argument(
        "--items",
        default=",".join(ITEMS),
        help="the kinds of item to try, comma-separated (default: all); str,key,key+str for strs",
    )
    args = parser.parse_args()
    items = args.items.split(",")
    unknown = sorted(set(items) - set(ITEMS))
    if unknown:
        parser.error(f"unknown items: {', '.join(unknown)}")
    rng = random.Random(args.seed)
    deadline = time.monotonic() + args.minutes * 60
    pool: list[tuple[float, Shape, dict[str, float]]] = []
    seen: dict[Shape, float] = {}
    log = open(args.out, "a") if args.out else None  # noqa: SIM115 (closed at the end)
    tried = 0
    worst = 0.0
    while time.monotonic() < deadline:
        if len(pool) < 20 or rng.random() < 0.3:
            shape = random_shape(rng, items)
        else:
            pool.sort(key=lambda entry: -entry[0])
            shape = mutate(rng.choice(pool[:8])[1], rng, items)
        if shape in seen or not fits(shape):
            continue
        try:
            found = ratios(time_shape(shape, args.rounds, budget=0.02))
        except (TypeError, UnicodeEncodeError, ValueError, OverflowError):
            seen[shape] = 0.0  # refused or not encodable: not a speed question
            continue
        tried += 1
        s = score(found)
        seen[shape] = s
        pool.append((s, shape, found))
        if log:
            log.write(json.dumps({"shape": dataclasses.asdict(shape), "ratios": found}) + "\n")
            log.flush()
        if s > worst:
            worst = s
            shown = " ".join(f"{k}={v:.2f}" for k, v in found.items())
            print(f"[{tried}] new worst {s:.2f}: {shape.describe()} :: {shown}", flush=True)
    print(f"\n{tried} shapes timed")
    for key in ("json/first", "json/later", "orjson/first", "orjson/later"):
        ranked = sorted((e for e in pool if key in e[2]), key=lambda e: -e[2][key])[:10]
        print(f"\nworst ours / {key.replace('/', ' (')}) encodes:")
        for _, shape, found in ranked:
            print(f"  {found[key]:5.2f}  {shape.describe()}")
    if log:
        log.close()
    sys.exit(0)


if __name__ == "__main__":
    main()
