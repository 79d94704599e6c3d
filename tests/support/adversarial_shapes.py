"""Bodies and delimiters built from a few parameters, for the adversarial search of
bench/hostile_search.py and for the worst shapes it found, kept as bench rows and test cases.

A shape is a plain dict (JSON-ready), so that one printed line rebuilds it exactly: `build(shape)`
gives its (body, delimiter). What the parameters mean:

- ``length``: the delimiter's length, 1 to 4096 bytes.
- ``alphabet``: how many letters the delimiter draws from (of ``letters``: "ab...", "hex",
  "dash" (dashes and letters, as clients write), "bytes"); ``dkind`` how it is made: "random",
  "periodic" (a unit of ``period`` letters repeated), "client" (dashes, then random letters).
- ``dchanges``: bytes of the periodic or client delimiter changed at random offsets.
- ``segments``: the body, a list of [kind, share, k] pieces, each filling its share of the size:
  "random" (letters of the delimiter's alphabet), "foreign" (random letters the delimiter never
  holds), "subset" (random text over k of the delimiter's letters), "near" (copies of the
  delimiter with k bytes changed), "tail" (the delimiter's last k bytes repeated), "slice"
  (a slice of k bytes of the delimiter repeated), "periodic" (a unit of k letters repeated),
  "planted" (foreign text with near copies planted at one in 2**k bytes).
- ``prefix``: pieces of fixed sizes before the segments, [kind, bytes, k] (a short periodic
  prefix, say, then a tail of other text).
- ``occurrences``: real occurrences (with a form part) planted, at one in 2**k bytes; 0: none.
- ``size``: the body's length; ``seed``: the seed of every random choice.
"""

from __future__ import annotations

import random
import string

LETTERS = {
    "ab": b"abcdefghijklmnopqrstuvwxyz",
    "hex": b"0123456789abcdef",
    "dash": b"-" + (string.ascii_letters + string.digits).encode(),
    "bytes": bytes(range(256)),
}
FOREIGN = b"\x00\x01\x02\x03\xf0\xf1\xf2\xf3\xfa\xfb\xfc\xfd\xfe\xff#%&*"
SEGMENT_KINDS = ["random", "foreign", "subset", "near", "tail", "slice", "periodic", "planted"]


def _alphabet(shape: dict) -> bytes:
    letters = LETTERS[shape["letters"]]
    return letters[: max(1, min(shape["alphabet"], len(letters)))]


def delimiter_of(shape: dict) -> bytes:
    rng = random.Random(shape["seed"])
    alphabet = _alphabet(shape)
    length = shape["length"]
    kind = shape["dkind"]
    if kind == "periodic":
        unit = bytes(rng.choices(alphabet, k=max(1, min(shape["period"], length))))
        out = bytearray((unit * (length // len(unit) + 1))[:length])
    elif kind == "client":
        dashes = min(length, shape["period"])
        out = bytearray(b"-" * dashes + bytes(rng.choices(alphabet, k=length - dashes)))
    else:
        out = bytearray(rng.choices(alphabet, k=length))
    for _ in range(shape["dchanges"] if kind != "random" else 0):
        at = rng.randrange(length)
        out[at] = rng.choice([c for c in alphabet + b"XZ" if c != out[at]])
    return bytes(out)


def _changed(rng: random.Random, delimiter: bytes, k: int, alphabet: bytes) -> bytes:
    out = bytearray(delimiter)
    for _ in range(k):
        at = rng.randrange(len(out))
        choices = [c for c in alphabet if c != out[at]] or [out[at] ^ 1]
        out[at] = rng.choice(choices)
    return bytes(out)


def _repeat(unit: bytes, size: int) -> bytes:
    return (unit * (size // max(1, len(unit)) + 1))[:size]


def _segment(rng: random.Random, kind: str, k: int, size: int, delimiter: bytes, alphabet: bytes):
    m = len(delimiter)
    letters = sorted(set(delimiter))
    foreign = bytes(c for c in FOREIGN if c not in set(delimiter)) or b"\x00"
    if kind == "random":
        return bytes(rng.choices(alphabet, k=size))
    if kind == "foreign":
        return bytes(rng.choices(foreign, k=size))
    if kind == "subset":
        sub = bytes(rng.sample(letters, max(1, min(k, len(letters)))))
        return bytes(rng.choices(sub, k=size))
    if kind == "near":
        # A handful of variants, so that the copies differ from each other too.
        variants = [_changed(rng, delimiter, max(1, k), alphabet) for _ in range(4)]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(variants)
        return bytes(out[:size])
    if kind == "tail":
        return _repeat(delimiter[-max(1, min(k, m)) :], size)
    if kind == "slice":
        q = max(1, min(k, m))
        at = rng.randrange(m - q + 1)
        return _repeat(delimiter[at : at + q], size)
    if kind == "periodic":
        return _repeat(bytes(rng.choices(letters, k=max(1, k))), size)
    if kind == "planted":
        out = bytearray(rng.choices(foreign, k=size))
        every = 1 << max(1, min(k, 24))
        at = rng.randrange(every)
        while at + m <= size:
            out[at : at + m] = _changed(rng, delimiter, 1, alphabet)
            at += m + rng.randrange(every)
        return bytes(out)
    raise ValueError(kind)


def build(shape: dict) -> tuple[bytes, bytes]:
    """(body, delimiter) of a shape."""
    delimiter = delimiter_of(shape)
    alphabet = _alphabet(shape)
    rng = random.Random(shape["seed"] * 7919 + 1)
    size = shape["size"]
    segments = shape["segments"]
    total = sum(share for _, share, _ in segments) or 1
    pieces = [
        _segment(rng, kind, k, min(nbytes, size), delimiter, alphabet)
        for kind, nbytes, k in shape.get("prefix", [])
    ]
    size_left = max(0, size - sum(len(p) for p in pieces))
    for kind, share, k in segments:
        pieces.append(_segment(rng, kind, k, size_left * share // total, delimiter, alphabet))
    body = bytearray(b"".join(pieces))
    if len(body) < size:
        body += _segment(
            rng, segments[-1][0], segments[-1][2], size - len(body), delimiter, alphabet
        )
    if shape["occurrences"]:
        part = delimiter + b"\r\nname: f\r\n\r\nvalue\r\n"
        every = 1 << shape["occurrences"]
        at = rng.randrange(every)
        while at + len(part) <= size:
            body[at : at + len(part)] = part
            at += len(part) + rng.randrange(every)
    return bytes(body[:size]), delimiter


def random_shape(rng: random.Random, size: int | None = None) -> dict:
    letters = rng.choice(list(LETTERS))
    length = rng.choice(
        [rng.randint(1, 8), rng.randint(9, 72), rng.randint(73, 300), rng.randint(300, 4096)]
    )
    return {
        "length": length,
        "letters": letters,
        "alphabet": rng.choice([1, 2, 2, 3, 3, 4, 6, 10, 16, 40, 256]),
        "dkind": rng.choice(["random", "periodic", "client"]),
        "period": rng.randint(1, 40),
        "dchanges": rng.randint(0, 3),
        "segments": [
            [rng.choice(SEGMENT_KINDS), rng.randint(1, 8), rng.randint(1, 12)]
            for _ in range(rng.choice([1, 1, 2, 3]))
        ],
        "prefix": [
            [
                rng.choice(["periodic", "tail", "slice", "near"]),
                rng.randint(64, 2048),
                rng.randint(1, 8),
            ]
            for _ in range(rng.choice([0, 0, 1, 2, 3]))
        ],
        "occurrences": rng.choice([0, 0, 0, 8, 12, 16]),
        "size": size if size is not None else 1 << rng.randint(10, 23),
        "seed": rng.getrandbits(32),
    }


def mutate(rng: random.Random, shape: dict, sizes: tuple[int, int] = (10, 23)) -> dict:
    """A neighbour of a shape: one or two parameters moved a little."""
    out = {
        **shape,
        "segments": [list(s) for s in shape["segments"]],
        "prefix": [list(s) for s in shape.get("prefix", [])],
    }
    for _ in range(rng.choice([1, 1, 2])):
        key = rng.choice(
            ["length", "alphabet", "dkind", "period", "dchanges", "segments", "segments",
             "occurrences", "size", "seed", "letters", "prefix"]
        )  # fmt: skip
        if key == "length":
            out["length"] = max(
                1, min(4096, int(out["length"] * rng.uniform(0.7, 1.4)) + rng.randint(-3, 3))
            )
        elif key == "alphabet":
            out["alphabet"] = max(1, min(256, out["alphabet"] + rng.choice([-2, -1, 1, 2, 8])))
        elif key == "dkind":
            out["dkind"] = rng.choice(["random", "periodic", "client"])
        elif key == "period":
            out["period"] = max(1, out["period"] + rng.choice([-3, -1, 1, 3]))
        elif key == "dchanges":
            out["dchanges"] = max(0, out["dchanges"] + rng.choice([-1, 1]))
        elif key == "letters":
            out["letters"] = rng.choice(list(LETTERS))
        elif key == "occurrences":
            out["occurrences"] = rng.choice([0, 6, 8, 10, 12, 14, 16, 20])
        elif key == "size":
            low, high = sizes
            exponent = out["size"].bit_length() - 1 + rng.choice([-1, 1])
            out["size"] = 1 << max(low, min(high, exponent))
        elif key == "prefix":
            prefix = out["prefix"]
            if prefix and rng.random() < 0.5:
                i = rng.randrange(len(prefix))
                prefix[i][1] = max(16, int(prefix[i][1] * rng.uniform(0.5, 2)))
                prefix[i][2] = max(1, prefix[i][2] + rng.choice([-1, 0, 1]))
            elif len(prefix) < 4:
                prefix.append(
                    [
                        rng.choice(["periodic", "tail", "slice", "near"]),
                        rng.randint(64, 2048),
                        rng.randint(1, 8),
                    ]
                )
            else:
                prefix.pop()
        elif key == "seed":
            out["seed"] = rng.getrandbits(32)
        else:
            segments = out["segments"]
            i = rng.randrange(len(segments))
            change = rng.random()
            if change < 0.3:
                segments[i][0] = rng.choice(SEGMENT_KINDS)
            elif change < 0.6:
                segments[i][2] = max(1, segments[i][2] + rng.choice([-2, -1, 1, 2]))
            elif change < 0.8 and len(segments) < 4:
                segments.insert(
                    i, [rng.choice(SEGMENT_KINDS), rng.randint(1, 8), rng.randint(1, 12)]
                )
            elif len(segments) > 1:
                segments.pop(i)
            else:
                segments[i][1] = rng.randint(1, 8)
    return out


# The slowest shapes that bench/hostile_search.py found against the reference splitter, kept as
# benchmark rows and differential test cases (each rebuilds exactly with `build`).
WORST_SHAPES = [
    # A 3424-byte delimiter of period 24 over four letters; the body's periodic tail locked the
    # own matcher's shifts into a 5-byte cycle.
    {"length": 3424, "letters": "ab", "alphabet": 4, "dkind": "periodic", "period": 24,
     "dchanges": 4, "segments": [["subset", 6, 9], ["periodic", 8, 5]],
     "prefix": [["tail", 284, 2], ["slice", 1322, 7], ["near", 1600, 8]], "occurrences": 0,
     "size": 1048576, "seed": 3379265071},
    # A 219-byte near-periodic delimiter over three letters, over near copies of itself (where
    # pair shifts gained nothing over byte shifts).
    {"length": 219, "letters": "dash", "alphabet": 3, "dkind": "periodic", "period": 29,
     "dchanges": 2, "segments": [["foreign", 2, 8], ["near", 5, 9]],
     "prefix": [["near", 505, 3], ["slice", 302, 4], ["periodic", 1342, 3]], "occurrences": 0,
     "size": 1048576, "seed": 3932574539},
    # 36 dashes and 146 bits over a periodic text of its last bits, after near copies that use
    # up the scan's one change of probes.
    {"length": 182, "letters": "hex", "alphabet": 2, "dkind": "client", "period": 36,
     "dchanges": 1, "segments": [["tail", 5, 6]],
     "prefix": [["periodic", 1229, 8], ["near", 2554, 5], ["tail", 1254, 3]], "occurrences": 0,
     "size": 1048576, "seed": 254713726},
    # 23 dashes and 737 bits ending in "X" and a bit, over near copies of itself (which use up
    # the change of probes), then its last 11 bytes repeated: the matcher's shifts lock into a
    # short cycle there, where the interpreter's land in a long one (about 4.5x bytes.find).
    {"length": 760, "letters": "bytes", "alphabet": 2, "dkind": "client", "period": 23,
     "dchanges": 1, "segments": [["tail", 4, 11]],
     "prefix": [["near", 1535, 8], ["near", 1901, 7], ["periodic", 2273, 3]], "occurrences": 0,
     "size": 4194304, "seed": 1456788756},
    # 21 dashes and 787 bytes of three values, over near copies of itself, then a 5-byte
    # periodic text that holds a dash: the matcher's byte shifts (787 for the dash) fall into a
    # cycle of short ones, where the interpreter's (at most 255, a multiple of the period) stay
    # on the dash (about 60x bytes.find; the old probe rules: 45x).
    {"length": 808, "letters": "bytes", "alphabet": 3, "dkind": "client", "period": 21,
     "dchanges": 0, "segments": [["periodic", 6, 5]],
     "prefix": [["near", 1916, 9], ["near", 1838, 7], ["periodic", 3650, 3], ["tail", 1897, 1]],
     "occurrences": 0, "size": 4194304, "seed": 1456788756},
    # The last 30-minute search's worst: a 118-byte near-periodic delimiter over four letters,
    # a periodic prefix, then foreign text, a slice of it repeated and periodic text (3.6x).
    {"length": 118, "letters": "dash", "alphabet": 4, "dkind": "periodic", "period": 30,
     "dchanges": 2, "segments": [["foreign", 4, 13], ["slice", 3, 8], ["periodic", 4, 10]],
     "prefix": [["periodic", 2025, 6]], "occurrences": 0, "size": 262144, "seed": 3013118802},
    # A 70-byte random delimiter over 39 byte values, after slices of itself that keep the scan
    # going to 0.9 MiB before it hands over: bytes.find then starts again from the body's start
    # (about 1.7x the reference; the own two-way matcher, 0.7x).
    {"length": 70, "letters": "bytes", "alphabet": 39, "dkind": "random", "period": 27,
     "dchanges": 1, "segments": [["near", 4, 11]], "prefix": [["slice", 3458, 8]],
     "occurrences": 0, "size": 1048576, "seed": 3983494389},
    # The 9-minute search's worst on the hand-over: a 70-byte client delimiter over 38 byte
    # values, slices of itself then periodic text keep the scan (1.5x bytes.find there) going to
    # 2 MiB before it hands over, and bytes.find starts again from the body's start (2.4x; the
    # own two-way matcher, 1.6x).
    {"length": 70, "letters": "dash", "alphabet": 38, "dkind": "client", "period": 24,
     "dchanges": 0, "segments": [["near", 6, 12]],
     "prefix": [["slice", 2682, 8], ["periodic", 1739, 3]], "occurrences": 0, "size": 2097152,
     "seed": 1716463399},
    # A 102-byte delimiter over three letters, then 1 MiB of a 2-byte slice of itself: the
    # kernel goes over after its allowance, and bytes.find started where the scan stopped took
    # 4.2x what it takes from the body's start (so it starts where the reference's does).
    {"length": 102, "letters": "hex", "alphabet": 3, "dkind": "random", "period": 11,
     "dchanges": 5, "segments": [["slice", 6, 2]],
     "prefix": [["slice", 4325, 1], ["tail", 684, 4], ["tail", 483, 3]], "occurrences": 0,
     "size": 1048576, "seed": 2659479047},
    # A 3373-byte delimiter of two letters over an 8 KiB body of its tail, near copies and
    # planted near matches: the own two-way matcher on the rest took 21x the reference.
    {"length": 3373, "letters": "hex", "alphabet": 2, "dkind": "random", "period": 25,
     "dchanges": 7, "segments": [["planted", 8, 12], ["foreign", 3, 5]],
     "prefix": [["tail", 1194, 6], ["near", 1518, 4], ["periodic", 580, 3]], "occurrences": 14,
     "size": 8192, "seed": 2664919742},
    # A 3095-byte delimiter of one byte value over 4 KiB mostly of that byte: bytes.find on the
    # short rest from where the scan stopped ran its plain windows (185x the reference).
    {"length": 3095, "letters": "bytes", "alphabet": 1, "dkind": "random", "period": 6,
     "dchanges": 1, "segments": [["random", 8, 10], ["planted", 7, 8], ["slice", 5, 13]],
     "prefix": [["near", 724, 3]], "occurrences": 12, "size": 4096, "seed": 188366926},
    # The 10-minute search's worst on the final meter: a 50-byte client delimiter of dashes and
    # an 'X' over 4 KiB of its tails and slices: the scan spends up to its line before handing
    # over, and bytes.find then searches that stretch again (about 2.5x the reference).
    {"length": 50, "letters": "dash", "alphabet": 1, "dkind": "client", "period": 13,
     "dchanges": 2, "segments": [["periodic", 2, 8], ["near", 3, 12], ["slice", 1, 6]],
     "prefix": [["tail", 864, 9], ["slice", 1477, 4], ["tail", 2002, 2], ["tail", 753, 8]],
     "occurrences": 0, "size": 4096, "seed": 3256540407},
    # A 4096-byte delimiter of one byte value (two bytes changed) over 8 KiB of periodic text
    # and slices of itself: the probes were chosen a byte at a time along the delimiter, and the
    # change of probes compared a failed candidate again (1.7x the reference; now about 1.0x).
    {"length": 4096, "letters": "bytes", "alphabet": 1, "dkind": "random", "period": 69,
     "dchanges": 2,
     "segments": [["planted", 7, 12], ["slice", 8, 8], ["periodic", 6, 5], ["near", 7, 5]],
     "prefix": [["periodic", 1130, 7], ["periodic", 366, 7], ["slice", 2048, 6], ["slice", 473, 4]],
     "occurrences": 16, "size": 8192, "seed": 2995511885},
    # A 28-byte client delimiter over 43 byte values, then 512 KiB of foreign text with near
    # copies planted and its tail: the scan, barely faster than the reference there, went to
    # 320 KiB before it handed over, and the interpreter searches that stretch again (1.45x;
    # from where the scan stopped 0.55x, but see the 238-byte shape below).
    {"length": 28, "letters": "bytes", "alphabet": 43, "dkind": "client", "period": 3,
     "dchanges": 5, "segments": [["planted", 7, 8], ["planted", 4, 7], ["tail", 7, 7]],
     "prefix": [["periodic", 4287, 6], ["periodic", 554, 3], ["near", 1701, 4]], "occurrences": 0,
     "size": 524288, "seed": 1499980130},
    # A 54-byte client delimiter over 31 byte values, then 128 KiB of foreign text with near
    # copies planted: the scan hands over 1.5 KiB before the end, and the interpreter searches
    # the whole body again (1.4x).
    {"length": 54, "letters": "bytes", "alphabet": 31, "dkind": "client", "period": 7,
     "dchanges": 2, "segments": [["foreign", 5, 10], ["foreign", 6, 5], ["planted", 7, 8]],
     "prefix": [["periodic", 871, 4], ["tail", 814, 2]], "occurrences": 0, "size": 131072,
     "seed": 1282099970},
    # A 36-byte delimiter over 2 KiB of near copies of itself: the scan's allowances and its
    # change of probes, then the whole body searched again (1.1x to 1.4x; with no change of
    # probes on a short rest, 0.8x).
    {"length": 36, "letters": "hex", "alphabet": 48, "dkind": "periodic", "period": 37,
     "dchanges": 1, "segments": [["planted", 1, 7], ["random", 8, 9], ["planted", 5, 14]],
     "prefix": [["near", 2214, 3], ["near", 68, 5], ["tail", 221, 8]], "occurrences": 20,
     "size": 2048, "seed": 2634129373},
    # A 186-byte client delimiter over three letters, then 16 KiB of periodic text: handed over
    # at 3.3 KiB, the rest searched from there took 15x the reference (bytes.find and the two-way
    # matcher alike), so the rest is searched again from the last occurrence's end.
    {"length": 186, "letters": "ab", "alphabet": 3, "dkind": "client", "period": 12, "dchanges": 2,
     "segments": [["periodic", 8, 6]],
     "prefix": [["periodic", 1707, 4], ["tail", 314, 3], ["periodic", 181, 2],
                ["periodic", 927, 3]],
     "occurrences": 20, "size": 16384, "seed": 584638970},
    # A 54-byte client delimiter of dashes and one letter, then 32 KiB of slices of itself,
    # foreign text with near copies planted and an occurrence: the rest after it, under 30,000
    # bytes, went to bytes.find, whose copy of CPython's plain search took twice as long as
    # split's (2.1x the reference).
    {"length": 54, "letters": "dash", "alphabet": 1, "dkind": "client", "period": 38,
     "dchanges": 2, "segments": [["foreign", 5, 8], ["planted", 5, 4], ["tail", 3, 4]],
     "prefix": [["slice", 1297, 3]], "occurrences": 16, "size": 32768, "seed": 3902692555},
    # A 238-byte delimiter over 15 letters, then 1 MiB of a 12-byte slice of itself: with the
    # interpreter's search started where the scan stopped, its shifts kept that start's phase of
    # the period (5.7x the reference; from the last occurrence's end, 1.0x).
    {"length": 238, "letters": "dash", "alphabet": 15, "dkind": "random", "period": 32,
     "dchanges": 1, "segments": [["slice", 6, 12]],
     "prefix": [["slice", 950, 1], ["tail", 2048, 1], ["periodic", 1684, 5]], "occurrences": 0,
     "size": 1048576, "seed": 1420974065},
    # A 28-byte delimiter of one letter and a 'Z' over 64 KiB of near copies and slices of
    # itself with occurrences: started where the scan stopped, bytes.find on the long rest took
    # 1.7x what the reference's split takes from the last occurrence's end.
    {"length": 28, "letters": "hex", "alphabet": 1, "dkind": "periodic", "period": 41,
     "dchanges": 2, "segments": [["foreign", 1, 2], ["random", 1, 7]],
     "prefix": [["near", 411, 6], ["slice", 469, 4], ["near", 413, 7], ["slice", 1389, 4]],
     "occurrences": 16, "size": 65536, "seed": 1285557854},
    # The final 20-minute search's worst (1 to 64 KiB): a 59-byte random delimiter over 38 byte
    # values, periodic prefixes, then foreign text and near copies: the scan reads nearly the
    # whole body before it hands over, and the interpreter searches it again (1.5x).
    {"length": 59, "letters": "bytes", "alphabet": 38, "dkind": "random", "period": 3,
     "dchanges": 2, "segments": [["foreign", 6, 2], ["near", 7, 17]],
     "prefix": [["periodic", 511, 4], ["periodic", 1986, 7], ["periodic", 980, 3]],
     "occurrences": 0, "size": 65536, "seed": 3457513062},
    # The final 25-minute search's worst (1 KiB to 8 MiB): a 15-byte random delimiter over hex
    # letters, periodic text and slices, then 128 KiB of planted near copies: the same (1.4x).
    {"length": 15, "letters": "hex", "alphabet": 21, "dkind": "random", "period": 19,
     "dchanges": 0, "segments": [["planted", 8, 7], ["near", 2, 7]],
     "prefix": [["periodic", 1702, 3], ["slice", 1062, 7], ["slice", 2042, 4]], "occurrences": 0,
     "size": 131072, "seed": 124763279},
    # A later 25-minute search's worst (1 to 128 KiB): a 59-byte delimiter of one repeated byte
    # with one changed, over slices and near copies of itself with an occurrence in 16 KiB: the
    # scan reads most of each stretch before it hands over (1.6x the reference).
    {"length": 59, "letters": "dash", "alphabet": 1, "dkind": "periodic", "period": 15,
     "dchanges": 1, "segments": [["periodic", 4, 13], ["foreign", 8, 7], ["tail", 3, 1],
                                 ["slice", 8, 3]],
     "prefix": [["slice", 924, 2], ["slice", 743, 4], ["near", 2945, 6]], "occurrences": 14,
     "size": 65536, "seed": 3109919585},
]  # fmt: skip
