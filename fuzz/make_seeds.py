"""Writes the seed corpus of both fuzz targets into a directory (one subdirectory per target).

    python fuzz/make_seeds.py OUTPUT_DIR

Seeds are made here: random byte strings from a fixed generator, hand-written JSON documents and
multipart bodies for the edge cases, and, when ../shared sits beside the repository, pieces of
its JSON corpora and its multipart sample bodies (read at generation time, never stored in the
repository). Literal seeds start with a zero byte, the mode in which a target reads the rest
as JSON text, or as a delimiter length, the delimiter and the body.
"""

from __future__ import annotations

import hashlib
import json
import random
import re
import sys
from pathlib import Path

from fuzz_oracles import MAX_DEPTH, SHARED, stdlib_dumps

MAX_JSON_SEED = 8192
MAX_MULTIPART_SEED = 16384

HAND_JSON = [
    "null",
    "true",
    "[]",
    "{}",
    '{"a":[1,2.5,null]}',
    '[[1,[2,[]]],{"k":[3,4]}]',
    '{"b":1,"a":2}',
    "[9223372036854775807,-9223372036854775808,9223372036854775808]",
    "[0.0001,9999999999999998.0,1e16,1.0000076293945313,1125899906842624.25]",
    '["\\u0000\\u001f\\"\\\\/\\u007f\\u2028\\ud83d\\ude00", "\\ud800"]',
    '{"\\u00e9t\\u00e9":{"x":[true,false,{"y":"z"}]}}',
    "[" * MAX_DEPTH + "]" * MAX_DEPTH,
    "[" * (MAX_DEPTH + 1) + "]" * (MAX_DEPTH + 1),
    '{"k":' * MAX_DEPTH + "1" + "}" * MAX_DEPTH,
]

D = b"--boundary"
HAND_MULTIPART = [
    (D + b"\r\nh\r\n\r\np\r\n" + D + b"--", D),
    (D + b"\r\nh\r\n\r\np\r\n" + D + b"--" + D + b"\r\nh\r\n\r\np", D),
    (b"pre\r\n\r\namble" + D + b"\r\nh\r\n\r\np\r\n" + D, D),
    (D + b"-" + D + b"\r\n" + D + b"\r\n\r\n\r\nx" + D + b"\r\n--\r\n\r\nq", D),
    (D + b"\r\nh\r\nh2\r\n\r\n\r\n\r\n\r\n" + D + b"--\r\n", D),
    (b"aaa", b"aa"),
    (b"aaaa", b"aa"),
    (b"", b""),
    (b"x", b""),
    (b"--", b"-"),
    (D, D),
]


def _write(directory: Path, seed: bytes) -> None:
    name = hashlib.sha1(seed).hexdigest()
    (directory / name).write_bytes(seed)


def _shared_json_pieces() -> list[str]:
    """Compact JSON of sub-values of the shared corpora, each small enough for a seed."""
    folder = SHARED / "bench-data"
    pieces: list[str] = []
    for name in ("twitter.json", "citm_catalog.json", "canada.json", "github.json"):
        path = folder / name
        if not path.is_file():
            continue
        document = json.loads(path.read_text(encoding="utf-8"))
        stack = [document]
        taken = 0
        while stack and taken < 40:
            value = stack.pop()
            text = stdlib_dumps(value)
            if len(text.encode()) < MAX_JSON_SEED:
                pieces.append(text)
                taken += 1
                continue
            children = list(value.values()) if isinstance(value, dict) else list(value)
            stack.extend(children[:12])
    blns = folder / "blns.txt"
    if blns.is_file():
        lines = [
            line
            for line in blns.read_text(encoding="utf-8", errors="surrogateescape").splitlines()
            if line and not line.startswith("#")
        ]
        for start in range(0, len(lines), 25):
            pieces.append(json.dumps(lines[start : start + 25], ensure_ascii=False))
    return pieces


def _shared_multipart_bodies() -> list[tuple[bytes, bytes]]:
    """(body, delimiter) of each shared sample file that names its boundary."""
    bodies = []
    folder = SHARED / "multipart-samples"
    if not folder.is_dir():
        return bodies
    for path in sorted(folder.rglob("*")):
        if not path.is_file() or path.stat().st_size > 4 * MAX_MULTIPART_SEED:
            continue
        data = path.read_bytes()
        match = re.search(rb'boundary="?([^"\r\n;]+)', data)
        if match is not None:
            bodies.append((data, b"--" + match.group(1).strip()))
            continue
        first_line = data.split(b"\r\n", 1)[0]
        if first_line.startswith(b"--") and 2 < len(first_line) < 200:
            bodies.append((data, first_line))
    return bodies


def main(output: Path) -> None:
    rng = random.Random(20260101)
    json_dir = output / "json_dumps"
    multipart_dir = output / "multipart_sections"
    for directory in (json_dir, multipart_dir):
        directory.mkdir(parents=True, exist_ok=True)
        for length in list(range(1, 33)) + [64, 100, 200, 300, 500, 1000, 2000, 4000] * 4:
            _write(directory, rng.randbytes(length))

    for text in HAND_JSON + _shared_json_pieces():
        encoded = text.encode("utf-8", "surrogatepass")
        if len(encoded) < MAX_JSON_SEED:
            _write(json_dir, b"\0" + encoded)

    for body, delimiter in HAND_MULTIPART + _shared_multipart_bodies():
        if len(delimiter) > 255:
            continue
        seed = b"\0" + bytes([len(delimiter)]) + delimiter + body
        _write(multipart_dir, seed[:MAX_MULTIPART_SEED])

    for directory in (json_dir, multipart_dir):
        print(f"{directory}: {sum(1 for _ in directory.iterdir())} seeds")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python fuzz/make_seeds.py OUTPUT_DIR")
    main(Path(sys.argv[1]))
