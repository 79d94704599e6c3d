"""Hostile (body, delimiter) shapes for multipart_sections: the sweep that looks for its worst case.

A client chooses both the body and the boundary, so it can build a body out of the delimiter's
own bytes to make candidate positions dense and near misses frequent. The shapes come in three
families, all from a fixed seed:

- client: delimiters in the styles real clients send (requests/urllib3 and httpx: "--" + 32 hex;
  WebKit: "----WebKitFormBoundary" + 16 letters and digits; Firefox: 27 dashes + digits, or
  "----geckoformboundary" + hex; curl: 24 dashes + hex; Go: 60 hex; .NET and OkHttp: a UUID;
  the email package: "=" * 15 + digits + "=="), each over bodies made of its own bytes: its
  last k bytes repeated, a pair of its bytes repeated, a window of it repeated, itself with one
  byte changed, random text over its bytes;
- near-periodic: a short unit repeated to the delimiter's length with one byte changed, over a
  body of the unit;
- small-alphabet: random delimiters and bodies over two or three letters.

Each shape gives its body at any size, so the sweep can run small and its worst shapes large.
"""

from __future__ import annotations

import random
import string
from collections.abc import Callable, Iterator
from dataclasses import dataclass

HEX = "0123456789abcdef"
ALNUM = string.ascii_letters + string.digits


@dataclass(frozen=True)
class Shape:
    name: str
    delimiter: bytes
    make_body: Callable[[int], bytes]

    def body(self, size: int) -> bytes:
        return self.make_body(size)


def repeated(unit: bytes) -> Callable[[int], bytes]:
    return lambda size: (unit * (size // len(unit) + 1))[:size]


def random_text(alphabet: bytes, seed: int) -> Callable[[int], bytes]:
    def make(size: int) -> bytes:
        rng = random.Random(seed)
        return bytes(rng.choices(alphabet, k=size))

    return make


def pick(rng: random.Random, alphabet: str, count: int) -> str:
    return "".join(rng.choice(alphabet) for _ in range(count))


def client_boundaries(rng: random.Random) -> list[tuple[str, bytes]]:
    """(style, delimiter) pairs: "--" + a boundary as each client makes it."""
    styles = [
        ("requests", lambda: pick(rng, HEX, 32)),
        ("webkit", lambda: "----WebKitFormBoundary" + pick(rng, ALNUM, 16)),
        ("firefox", lambda: "-" * 27 + pick(rng, string.digits, rng.randint(20, 30))),
        ("gecko", lambda: "----geckoformboundary" + pick(rng, HEX, 32)),
        ("curl", lambda: "-" * 24 + pick(rng, HEX, 16)),
        ("curl-new", lambda: "-" * 24 + pick(rng, ALNUM, 22)),
        ("go", lambda: pick(rng, HEX, 60)),
        (
            "uuid",
            lambda: "-".join(pick(rng, HEX, n) for n in (8, 4, 4, 4, 12)),
        ),
        ("email", lambda: "=" * 15 + pick(rng, string.digits, 19) + "=="),
    ]
    return [(style, b"--" + make().encode()) for style, make in styles]


def own_byte_bodies(
    rng: random.Random, delimiter: bytes
) -> Iterator[tuple[str, Callable[[int], bytes]]]:
    """Bodies built from the delimiter's own bytes."""
    m = len(delimiter)
    for k in (1, 2, 3, 4, 6):
        yield f"last {k} repeated", repeated(delimiter[-k:])
    for _ in range(3):
        i = rng.randrange(m - 1)
        yield f"[{i}]+last repeated", repeated(bytes([delimiter[i], delimiter[-1]]))
    for _ in range(3):
        q = rng.randint(2, m - 1)
        at = rng.randrange(m - q + 1)
        yield f"[{at}:{at + q}] repeated", repeated(delimiter[at : at + q])
    for _ in range(2):
        c = rng.randrange(m)
        changed = bytearray(delimiter)
        changed[c] = (changed[c] + 1) % 256
        yield f"itself, [{c}] changed, repeated", repeated(bytes(changed))
    yield "itself less its last byte, repeated", repeated(delimiter[:-1])
    yield "random over its bytes", random_text(bytes(sorted(set(delimiter))), rng.getrandbits(32))
    tail = bytes(sorted(set(delimiter[-6:])))
    yield "random over its last 6 bytes", random_text(tail, rng.getrandbits(32))


def near_periodic(rng: random.Random) -> Iterator[Shape]:
    for _ in range(200):
        p = rng.randint(1, 6)
        unit = pick(rng, rng.choice(["ab", "abc", "-a", "-\r\n", "ab-X"]), p).encode()
        length = rng.randint(max(p + 1, 4), 140)
        delimiter = bytearray((unit * (length // p + 1))[:length])
        c = rng.choice([0, length - 1, length - 2, rng.randrange(length)])
        delimiter[c] = rng.choice([x for x in b"abcX-\r\nZ" if x != delimiter[c]])
        yield Shape(
            f"near-periodic {bytes(delimiter)[:24]!r}..[{length}], [{c}] changed, over {unit!r}",
            bytes(delimiter),
            repeated(unit),
        )


def small_alphabet(rng: random.Random) -> Iterator[Shape]:
    for _ in range(100):
        alphabet = rng.choice([b"ab", b"abc", b"-a", b"-\r\n", b"ab-"])
        length = rng.randint(2, 90)
        delimiter = bytes(rng.choices(alphabet, k=length))
        # A body that repeats a random block keeps the delimiter's local patterns dense.
        if rng.random() < 0.5:
            body = random_text(alphabet, rng.getrandbits(32))
            kind = "random"
        else:
            block = bytes(rng.choices(alphabet, k=rng.randint(2, 12)))
            body = repeated(block)
            kind = f"{block!r} repeated"
        yield Shape(f"small-alphabet {delimiter[:24]!r}[{length}] over {kind}", delimiter, body)


def hostile_shapes(seed: int = 12) -> list[Shape]:
    rng = random.Random(seed)
    shapes = []
    for _ in range(4):
        for style, delimiter in client_boundaries(rng):
            for body_name, body in own_byte_bodies(rng, delimiter):
                shapes.append(Shape(f"{style} {delimiter!r} over {body_name}", delimiter, body))
    shapes += near_periodic(rng)
    shapes += small_alphabet(rng)
    return shapes
