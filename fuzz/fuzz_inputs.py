"""Turning fuzz bytes into arguments: a Python value for json_dumps, (body, delimiter) for
multipart_sections.

Every byte string maps to some input, so random bytes, mutated bytes and the seed corpus all
work. The first byte picks a mode; one mode reads the rest literally (JSON text, or a delimiter
and a body), so that real documents and bodies make meaningful seeds.
"""

from __future__ import annotations

import enum
import json
import struct

from fuzz_oracles import MAX_DEPTH


class ByteReader:
    """Reads the fuzz bytes front to back; past the end it reads zeros."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.position = 0

    def remaining(self) -> int:
        return len(self.data) - self.position

    def byte(self) -> int:
        if self.position >= len(self.data):
            return 0
        value = self.data[self.position]
        self.position += 1
        return value

    def take(self, count: int) -> bytes:
        chunk = self.data[self.position : self.position + count]
        self.position += len(chunk)
        return chunk

    def rest(self) -> bytes:
        return self.take(self.remaining())

    def choice(self, options):
        return options[self.byte() % len(options)]


# Subclasses of the accepted built-in types; none overrides anything.
class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    __slots__ = ()


class DictSub(dict):
    pass


class Colour(enum.IntEnum):
    RED = 2
    BIG = 2**63 - 1


class Word(enum.StrEnum):
    X = "x"
    QUOTE = 'say "\u00e9\\'


# Code point pools for strings: escapes, ASCII, two-, three- and four-byte UTF-8.
_CODE_POINT_RANGES = (
    (0x00, 0x1F),
    (0x20, 0x7F),
    (0x22, 0x22),
    (0x5C, 0x5C),
    (0x80, 0x7FF),
    (0x800, 0xD7FF),
    (0xE000, 0xFFFF),
    (0x2028, 0x2029),
    (0x10000, 0x10FFFF),
    (0x61, 0x7A),
    (0x61, 0x7A),
    (0x61, 0x7A),
)

_BOUNDARY_INTS = (
    0,
    -1,
    1,
    2**31,
    2**53 + 1,
    2**63 - 1,
    -(2**63),
    2**63,
    -(2**63) - 1,
    2**64,
    10**30,
    -(10**30),
)

_BOUNDARY_FLOATS = (
    0.0,
    -0.0,
    1.0,
    0.1,
    0.0001,
    -0.0001,
    9.999999999999999e-05,
    9999999999999998.0,
    1e16,
    -1e16,
    1e15,
    5e-324,
    1.7976931348623157e308,
    float("nan"),
    float("inf"),
    float("-inf"),
    1 + 2**-17,
    2**50 + 0.25,
    -(2**50 + 0.25),
    2**50 + 0.75,
    0.30000000000000004,
    1 / 3,
    123456.789,
)

_MAX_NESTING = 24  # of the general builder; the deep-nesting mode goes far beyond


def _build_str(reader: ByteReader) -> str:
    length = reader.byte() % 24
    if reader.byte() % 8 == 0:
        length = length * 37 + reader.byte()  # now and then longer than a SIMD block or three
    characters = []
    for _ in range(length):
        low, high = reader.choice(_CODE_POINT_RANGES)
        span = high - low + 1
        offset = int.from_bytes(reader.take(3), "little") % span
        characters.append(chr(low + offset))
    if characters and reader.byte() % 32 == 31:
        # A lone surrogate: the str has no UTF-8 form and json_dumps raises the encoding error.
        characters[reader.byte() % len(characters)] = chr(0xD800 + reader.byte() * 8)
    return "".join(characters)


def _build_key(reader: ByteReader) -> object:
    selector = reader.byte() % 32
    if selector == 0:
        return reader.choice((1, 2.5, None, True, (), b"k", Colour.RED))
    if selector == 1:
        return StrSub(_build_str(reader))
    if selector == 2:
        return Word.X
    return _build_str(reader)


def _build_float(reader: ByteReader) -> float:
    selector = reader.byte() % 4
    if selector == 0:
        return reader.choice(_BOUNDARY_FLOATS)
    if selector == 1:
        raw = reader.take(8).ljust(8, b"\0")
        return struct.unpack("<d", raw)[0]
    if selector == 2:
        mantissa = int.from_bytes(reader.take(7), "little")
        return mantissa / 10 ** (reader.byte() % 20)
    bits = int.from_bytes(reader.take(6), "little")
    exponent = 0x3F1 + reader.byte() % 0x43  # magnitudes around the accepted range
    return struct.unpack("<d", struct.pack("<Q", exponent << 52 | bits))[0] * reader.choice((1, -1))


def _build_int(reader: ByteReader) -> int:
    selector = reader.byte() % 4
    if selector == 0:
        return reader.choice(_BOUNDARY_INTS) + (reader.byte() % 5) - 2
    if selector == 1:
        return int.from_bytes(reader.take(8), "little", signed=True)
    if selector == 2:
        return int.from_bytes(reader.take(reader.byte() % 12), "little", signed=True)
    return reader.byte() - 128


def _deep(reader: ByteReader) -> object:
    depth = reader.choice(
        (MAX_DEPTH - 2, MAX_DEPTH - 1, MAX_DEPTH, MAX_DEPTH + 1, MAX_DEPTH + 70, 100, 5000)
    )
    leaf = build_value(reader, _MAX_NESTING)
    wrap = reader.byte() % 3
    value = leaf
    for _ in range(depth):
        if wrap == 0:
            value = [value]
        elif wrap == 1:
            value = (value,)
        else:
            value = {"k": value}
    return value


def _cycle(reader: ByteReader) -> object:
    if reader.byte() % 2:
        container: list[object] = [build_value(reader, _MAX_NESTING)]
        container.append(container)
        return container
    mapping: dict[str, object] = {"a": build_value(reader, _MAX_NESTING)}
    mapping["self"] = mapping
    return mapping


def build_value(reader: ByteReader, depth: int = 0) -> object:
    """A value built from the reader: scalars, containers, subclasses and refused objects."""
    if reader.remaining() == 0:
        return None
    tag = reader.byte() % 24
    if depth >= _MAX_NESTING and tag >= 9:
        tag %= 9
    match tag:
        case 0:
            return None
        case 1:
            return True
        case 2:
            return False
        case 3 | 4:
            return _build_int(reader)
        case 5 | 6:
            return _build_float(reader)
        case 7 | 8:
            return _build_str(reader)
        case 9 | 10 | 11:
            return [build_value(reader, depth + 1) for _ in range(reader.byte() % 6)]
        case 12:
            return tuple(build_value(reader, depth + 1) for _ in range(reader.byte() % 6))
        case 13 | 14 | 15:
            return {
                _build_key(reader): build_value(reader, depth + 1) for _ in range(reader.byte() % 6)
            }
        case 16:
            kind = reader.byte() % 8
            if kind == 0:
                return StrSub(_build_str(reader))
            if kind == 1:
                return IntSub(_build_int(reader))
            if kind == 2:
                return FloatSub(_build_float(reader))
            if kind == 3:
                return ListSub(build_value(reader, depth + 1) for _ in range(reader.byte() % 4))
            if kind == 4:
                return TupleSub(build_value(reader, depth + 1) for _ in range(reader.byte() % 4))
            if kind == 5:
                return DictSub({_build_str(reader): build_value(reader, depth + 1)})
            return reader.choice((Colour.RED, Colour.BIG, Word.X, Word.QUOTE))
        case 17:
            return reader.choice(
                (set(), frozenset(), b"", bytearray(), 1j, object(), range(2), Ellipsis)
            )
        case 18:
            return _deep(reader)  # with its leaf, one level more than the choice
        case 19:
            return _cycle(reader)
        case _:
            return _build_str(reader) if tag % 2 else _build_int(reader)


def json_dumps_argument(data: bytes) -> object:
    """The value to encode for one fuzz input. Mode 0: the rest is JSON text (when it parses)."""
    reader = ByteReader(data)
    if reader.byte() % 8 == 0:
        try:
            return json.loads(reader.rest().decode("utf-8", "surrogatepass"))
        except (ValueError, RecursionError):
            reader = ByteReader(data[1:])
    return build_value(reader)


def _delimiter(reader: ByteReader) -> bytes:
    selector = reader.byte() % 6
    if selector == 0:
        return b"--" + reader.take(reader.byte() % 72)
    if selector == 1:
        return reader.choice((b"-", b"--", b"\r", b"\n", b"\r\n", b"a", b"aa", b"\r\n\r\n"))
    if selector == 2:
        return reader.take(reader.byte() % 10)  # may be empty
    if selector == 3:
        return b"--" + b"x" * (reader.byte() % 80)
    return reader.choice((b"--boundary", b"------WebKitFormBoundary7MA4YWxkTrZu0gW", b"--a-b"))


def multipart_arguments(data: bytes) -> tuple[bytes, bytes]:
    """(body, delimiter) for one fuzz input. Mode 0: a length byte, the delimiter, the body."""
    reader = ByteReader(data)
    if reader.byte() % 8 == 0:
        delimiter = reader.take(reader.byte())
        return reader.rest(), delimiter
    delimiter = _delimiter(reader)
    pieces = [
        delimiter,
        delimiter,
        delimiter + b"--",
        b"--",
        b"-",
        b"\r\n",
        b"\r\n\r\n",
        b"\r",
        b"\n",
        b'Content-Disposition: form-data; name="f"',
        delimiter[: len(delimiter) // 2],
        delimiter[1:],
    ]
    body = bytearray()
    while reader.remaining() and len(body) < 1 << 16:
        selector = reader.byte()
        if selector < 160:
            body += pieces[selector % len(pieces)]
        elif selector < 240:
            body += reader.take(selector % 24)
        else:
            chunk = reader.take(reader.byte() % 16) or b"z"
            body += chunk * (reader.byte() + 1)
    return bytes(body), delimiter
