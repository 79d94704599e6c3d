"""String shapes a client can put into a response: texts of every width, short and long, clean,
thick with escapes, or mixed with ASCII at random, as bench_json's worst-case sweep times them
against json.dumps.

Each shape is a function that builds a fresh value (new str objects, so that no UTF-8 form is
cached yet), since a value decoded from a request is fresh when the response is encoded.
"""

from __future__ import annotations

import random
from collections.abc import Callable

SEED = 20261215

# Characters of each width the interpreter stores a str in, and what needs an escape.
WIDTHS = {"latin-1": "éàüß", "cjk": "中文字符", "emoji": "😀🎉👍🔥"}
ESCAPES = '\n"\\\t\x01'


def _text(rng: random.Random, alphabet: str, length: int, every: int) -> str:
    """`length` characters of `alphabet` with an escape about every `every` characters (never
    when `every` is 0)."""
    chars = rng.choices(alphabet, k=length)
    if every:
        for i in range(rng.randrange(every), length, every):
            chars[i] = rng.choice(ESCAPES)
    return "".join(chars)


def _texts(width: str, length: int, every: int, count: int) -> Callable[[], object]:
    def make() -> object:
        rng = random.Random(SEED)
        return [{"id": i, "text": _text(rng, WIDTHS[width], length, every)} for i in range(count)]

    return make


def shapes() -> dict[str, Callable[[], object]]:
    """Each shape by name; about 256 KB of text each."""
    found: dict[str, Callable[[], object]] = {}
    for width in WIDTHS:
        for length, count in (
            (3, 20_000),
            (40, 2_000),
            (120, 1_000),
            (300, 300),
            (5_000, 20),
            (65_536, 1),
        ):
            for every in (0, 2, 5, 80):
                if every and every >= length:
                    continue
                label = f"{width}, {count} x {length} chars" + (
                    f", an escape every {every}" if every else ""
                )
                found[label] = _texts(width, length, every, count)
        # ASCII and the width's characters at random: the text switches kind every character
        # or two, which the interpreter's UTF-8 coders mispredict on.
        for length, count in ((6, 20_000), (20, 20_000), (120, 1_000)):
            found[f"{width} mixed with ASCII at random, {count} x {length} chars"] = _mixed(
                width, length, count
            )
    return found


def _mixed(width: str, length: int, count: int) -> Callable[[], object]:
    def make() -> object:
        rng = random.Random(SEED)
        alphabet = WIDTHS[width] + "abcd"
        return ["".join(rng.choices(alphabet, k=length)) for _ in range(count)]

    return make
