"""multipart_sections against the reference splitter on bodies made to defeat its search.

A client chooses both the boundary and the body, so it can build the body out of the
delimiter's own bytes: candidates for the search then pass its byte filter densely and fail
late, which makes the scan give up, choose other probe bytes from the body ahead, widen them to
four over a small alphabet, or finish with the two-way matcher. Occurrences of the delimiter
and form parts are planted among such filler, so that every one of these paths has to find
them, in every phase.
"""

from __future__ import annotations

import random
import string

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.adversarial_shapes import WORST_SHAPES as ADVERSARIAL_WORST
from support.adversarial_shapes import build, random_shape
from support.hostile_shapes import hostile_shapes
from support.limits import SEARCH_ALLOWANCE
from support.multipart_reference import reference_sections

from quoril_accel import multipart_sections

HEX = "0123456789abcdef"
ALNUM = string.ascii_letters + string.digits


def text(alphabet: str, size: int) -> st.SearchStrategy[str]:
    return st.text(alphabet=alphabet, min_size=size, max_size=size)


# Boundaries in the styles real clients send; the delimiter is "--" + boundary.
BOUNDARIES = st.one_of(
    text(HEX, 32),  # requests, urllib3, httpx
    text(ALNUM, 16).map(lambda s: "----WebKitFormBoundary" + s),
    st.integers(20, 30).flatmap(lambda n: text(string.digits, n)).map(lambda s: "-" * 27 + s),
    text(HEX, 32).map(lambda s: "----geckoformboundary" + s),
    text(HEX, 16).map(lambda s: "-" * 24 + s),  # curl
    text(HEX, 60),  # Go
    text(string.digits, 19).map(lambda s: "=" * 15 + s + "=="),  # the email package
).map(lambda boundary: b"--" + boundary.encode())


@st.composite
def own_byte_filler(draw, delimiter: bytes) -> bytes:
    """Filler made of the delimiter's own bytes, in one of the shapes that defeat a filter."""
    m = len(delimiter)
    kind = draw(st.sampled_from(["tail", "pair", "window", "changed", "shorter", "random"]))
    if kind == "tail":
        unit = delimiter[-draw(st.integers(1, 6)) :]
    elif kind == "pair":
        unit = bytes([delimiter[draw(st.integers(0, m - 2))], delimiter[-1]])
    elif kind == "window":
        q = draw(st.integers(2, m - 1))
        at = draw(st.integers(0, m - q))
        unit = delimiter[at : at + q]
    elif kind == "changed":
        changed = bytearray(delimiter)
        c = draw(st.integers(0, m - 1))
        changed[c] = (changed[c] + draw(st.integers(1, 255))) % 256
        unit = bytes(changed)
    elif kind == "shorter":
        unit = delimiter[:-1]
    else:
        alphabet = sorted(set(delimiter))
        return bytes(draw(st.lists(st.sampled_from(alphabet), min_size=1, max_size=6000)))
    return unit * draw(st.integers(1, 6000 // len(unit) + 1))


@st.composite
def planted(draw, delimiter: bytes, filler: bytes) -> bytes:
    """The filler cut in pieces with delimiters, form parts and closing markers between them."""
    pieces = []
    rest = filler
    for _ in range(draw(st.integers(0, 5))):
        if not rest:
            break
        cut = draw(st.integers(0, len(rest)))
        pieces.append(rest[:cut])
        rest = rest[cut:]
        pieces.append(
            draw(
                st.sampled_from(
                    [
                        delimiter,
                        delimiter + b"\r\nname: a\r\n\r\nvalue\r\n",
                        delimiter + b"\r\n\r\n",
                        delimiter[:-1],
                        delimiter + b"--",
                    ]
                )
            )
        )
    pieces.append(rest)
    return b"".join(pieces)


def agree(body: bytes, delimiter: bytes) -> None:
    assert multipart_sections(body, delimiter) == reference_sections(body, delimiter)


HOSTILE = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


class TestClientDelimitersOverTheirOwnBytes:
    @HOSTILE
    @given(st.data())
    def test_matches_reference(self, data):
        delimiter = data.draw(BOUNDARIES)
        filler = data.draw(own_byte_filler(delimiter))
        agree(data.draw(planted(delimiter, filler)), delimiter)


class TestNearPeriodicDelimiters:
    @HOSTILE
    @given(
        unit=st.text(alphabet="ab-X\r\n", min_size=1, max_size=6).map(str.encode),
        length=st.integers(4, 140),
        changed_at=st.integers(0, 139),
        changed_to=st.sampled_from(b"abcX-\r\nZ"),
        repeats=st.integers(1, 3000),
        data=st.data(),
    )
    def test_matches_reference(self, unit, length, changed_at, changed_to, repeats, data):
        delimiter = bytearray((unit * (length // len(unit) + 1))[:length])
        delimiter[changed_at % length] = changed_to
        delimiter = bytes(delimiter)
        agree(data.draw(planted(delimiter, unit * repeats)), delimiter)


class TestSmallAlphabets:
    @HOSTILE
    @given(
        alphabet=st.sampled_from([b"ab", b"abc", b"-a", b"-\r\n", b"ab-"]),
        data=st.data(),
    )
    def test_matches_reference(self, alphabet, data):
        letters = st.sampled_from(alphabet)
        delimiter = bytes(data.draw(st.lists(letters, min_size=1, max_size=90)))
        if data.draw(st.booleans()):
            filler = bytes(data.draw(st.lists(letters, max_size=8000)))
        else:
            block = bytes(data.draw(st.lists(letters, min_size=1, max_size=12)))
            filler = block * data.draw(st.integers(1, 2000))
        agree(data.draw(planted(delimiter, filler)), delimiter)


# The slowest shapes that the benchmark's sweep found against the reference, at sizes that
# take the scan through its changes of probes, with an occurrence planted before, among and
# after them.
GO = b"--e69800048d476df181dd2c6bbc504012d6c3b698f36c72dba2a42995db50"
FIREFOX = b"-" * 29 + b"4451927916654511543547750"
CURL = b"--------------------------rmdAin7XTN0aV2osgdYRPU"
WEBKIT = b"------WebKitFormBoundary0zWuvMyW34ZFvm4N"


def changed(delimiter: bytes, at: int) -> bytes:
    out = bytearray(delimiter)
    out[at] += 1
    return bytes(out)


WORST_SHAPES = [
    ("requests-last-two", b"--9f4c9427264d39338df47ad6d557899e", b"9e"),
    ("webkit-last-two", b"------WebKitFormBoundary0zWuvMyW34ZFvm4N", b"4N"),
    ("dashes-x-a", b"---x" + b"-" * 22 + b"a", b"-a"),
    ("go-less-last-byte", GO, GO[:-1]),
    ("firefox-digit-changed", FIREFOX, changed(FIREFOX, 34)),
    ("curl-dash-changed", CURL, changed(CURL, 1)),
    ("webkit-dash-changed", WEBKIT, changed(WEBKIT, 5)),
    ("small-alphabet-babbb", b"babbb", b"bbabcba"),
]


class TestWorstShapes:
    @pytest.mark.parametrize(
        ("delimiter", "unit"), [case[1:] for case in WORST_SHAPES], ids=[c[0] for c in WORST_SHAPES]
    )
    @pytest.mark.parametrize("size", [100, 1 << 10, 5_000, 16 << 10, 300_000])
    def test_matches_reference(self, delimiter, unit, size):
        filler = unit * (size // len(unit) + 1)
        part = delimiter + b"\r\nname: f\r\n\r\npayload\r\n"
        for body in (
            filler,
            part + filler + part + filler[: size // 3] + part + delimiter + b"--",
            filler[: size // 2] + part + filler[size // 2 :] + part,
        ):
            agree(body, delimiter)


# Every shape of the benchmark's sweep on the small bodies it is timed on, where the search
# chooses new probes after a few hundred bytes or not at all, alone and with form parts
# planted at its start, middle and end.
SWEEP_SHAPES = hostile_shapes()


class TestSweepShapesOnSmallBodies:
    @pytest.mark.parametrize("size", [1 << 10, 4 << 10, 16 << 10])
    def test_matches_reference(self, size):
        for shape in SWEEP_SHAPES:
            delimiter = shape.delimiter
            filler = shape.body(size)
            part = delimiter + b"\r\nname: f\r\n\r\npayload\r\n"
            for body in (
                filler,
                part + filler + part + delimiter + b"--",
                filler[: size // 2] + part + filler[size // 2 :],
            ):
                assert multipart_sections(body, delimiter) == reference_sections(body, delimiter), (
                    shape.name
                )


# The classes of bodies built against the scan's rules (bench/hostile_search.py searches them
# for the slowest): long delimiters over two or three letters with bodies of near copies, the
# same at RFC lengths, a short periodic prefix before other text, long delimiters over text
# without their bytes (long enough for the matcher to take it from the start) and over text of
# their own letters. Each with form parts planted at the start, in the middle and at the end.
def near_copies(rng: random.Random, delimiter: bytes, alphabet: bytes, size: int) -> bytes:
    copies = []
    for _ in range(4):
        copy = bytearray(delimiter)
        copy[rng.randrange(len(copy))] = rng.choice(alphabet)
        copies.append(bytes(copy))
    body = b"".join(rng.choice(copies) for _ in range(size // len(delimiter) + 1))
    return body[:size]


def adversarial_class(name: str, seed: int, size: int) -> tuple[bytes, bytes]:
    rng = random.Random(seed)
    if name in ("long-near-copies", "rfc-near-copies"):
        alphabet = rng.choice([b"ab", b"abc", b"-a", b"ab-"])
        length = rng.randint(130, 300) if name == "long-near-copies" else rng.randint(40, 72)
        delimiter = bytes(rng.choices(alphabet, k=length))
        return near_copies(rng, delimiter, alphabet, size), delimiter
    if name == "periodic-prefix":
        delimiter = b"--" + bytes(rng.choices(HEX.encode(), k=32))
        prefix = b"".join(
            delimiter[(at := rng.randrange(len(delimiter) - 3)) : at + rng.randint(2, 3)]
            * rng.randint(100, 400)
            for _ in range(3)
        )
        return prefix + bytes(rng.choices(HEX.encode(), k=size)), delimiter
    if name == "long-foreign":
        delimiter = bytes(rng.choices(b"ghijklmnopqrstuvwxyz", k=rng.choice([300, 1000, 4096])))
        return bytes(rng.choices(HEX.encode(), k=4 * SEARCH_ALLOWANCE + size)), delimiter
    delimiter = bytes(rng.choices(HEX.encode(), k=rng.choice([200, 1000, 4096])))
    return bytes(rng.choices(HEX.encode(), k=max(size, 40_000))), delimiter


ADVERSARIAL_CLASSES = [
    "long-near-copies",
    "rfc-near-copies",
    "periodic-prefix",
    "long-foreign",
    "long-own-letters",
]


class TestAdversarialClasses:
    @pytest.mark.parametrize("name", ADVERSARIAL_CLASSES)
    @pytest.mark.parametrize("seed", range(4))
    @pytest.mark.parametrize("size", [1 << 10, 5_000, 40_000])
    def test_matches_reference(self, name, seed, size):
        filler, delimiter = adversarial_class(name, seed, size)
        part = delimiter + b"\r\nname: f\r\n\r\npayload\r\n"
        for body in (
            filler,
            part + filler + part + delimiter + b"--",
            filler[: len(filler) // 2] + part + filler[len(filler) // 2 :] + part,
        ):
            agree(body, delimiter)


class TestAdversarialFamilies:
    """Shapes drawn from the adversarial search's families, on small bodies."""

    @HOSTILE
    @given(seed=st.integers(0, 2**32 - 1), size=st.sampled_from([1 << 10, 3_000, 1 << 13]))
    def test_matches_reference(self, seed, size):
        body, delimiter = build(random_shape(random.Random(seed), size))
        agree(body, delimiter)
        if len(body) >= len(delimiter):
            at = seed % (len(body) - len(delimiter) + 1)
            agree(body[:at] + delimiter + b"\r\nh\r\n\r\np\r\n" + body[at:], delimiter)


class TestAdversarialWorstShapes:
    """The slowest shapes the adversarial search found, at sizes that take the scan through its
    hand-over and the occurrences on either side of it, with form parts planted."""

    @pytest.mark.parametrize("index", range(len(ADVERSARIAL_WORST)))
    @pytest.mark.parametrize("size", [1 << 10, 20_000, 300_000])
    def test_matches_reference(self, index, size):
        filler, delimiter = build({**ADVERSARIAL_WORST[index], "size": size})
        part = delimiter + b"\r\nname: f\r\n\r\npayload\r\n"
        for body in (
            filler,
            part + filler + part + delimiter + b"--",
            filler[: size // 2] + part + filler[size // 2 :] + part,
        ):
            agree(body, delimiter)

    @pytest.mark.parametrize("index", range(len(ADVERSARIAL_WORST)))
    def test_hand_over_ignores_a_subclass_search(self, index):
        # Where the scan hands over, the rest is found by the base type's methods: an override
        # on the body's own class never runs, and the occurrences are the same.
        class Body(bytes):
            def find(self, *args):
                raise AssertionError("the subclass's find was called")

            def split(self, *args):
                raise AssertionError("the subclass's split was called")

        filler, delimiter = build({**ADVERSARIAL_WORST[index], "size": 300_000})
        part = delimiter + b"\r\nname: f\r\n\r\npayload\r\n"
        body = filler[:150_000] + part + filler[150_000:] + part + delimiter + b"--"
        assert multipart_sections(Body(body), delimiter) == reference_sections(body, delimiter)
