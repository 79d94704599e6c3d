"""Benchmark of multipart_sections: ratios against baselines on bodies made here.

Run as `.venv/bin/python bench/bench_multipart.py` (add --quick for a short smoke run). Every
cell is a ratio of best-of-N wall times measured in this one run, in interleaved rounds, so the
machine's speed cancels out; absolute times are never reported. Each contender's output is checked against the others
before it is timed, where the outputs are comparable.
"""

from __future__ import annotations

import argparse
import array
import gc
import os
import random
import struct
import sys
import time
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import harness
from harness import Bar, Target
from support.adversarial_shapes import WORST_SHAPES
from support.adversarial_shapes import build as build_adversarial
from support.hostile_shapes import Shape, hostile_shapes
from support.multipart_reference import reference_sections

sys.path.insert(0, str(Path(__file__).resolve().parent / "alloc_floor"))
import build_floor

from quoril_accel import multipart_sections

try:
    from python_multipart import MultipartParser
except ImportError:  # optional context contender
    MultipartParser = None
try:
    from werkzeug.sansio import multipart as werkzeug_multipart
except ImportError:  # optional context contender
    werkzeug_multipart = None

MIB = 1 << 20
BOUNDARY = b"----WebKitFormBoundaryTkr3kCBQlBe1nrhc"
DELIMITER = b"--" + BOUNDARY


# ---- bodies ----


def form_body(parts: list[tuple[bytes, bytes | None, bytes]]) -> bytes:
    chunks = []
    for name, filename, content in parts:
        head = b'Content-Disposition: form-data; name="%s"' % name
        if filename is not None:
            head += b'; filename="%s"\r\nContent-Type: application/octet-stream' % filename
        chunks += [DELIMITER, b"\r\n", head, b"\r\n\r\n", content, b"\r\n"]
    chunks += [DELIMITER, b"--\r\n"]
    return b"".join(chunks)


def small_fields(scale: float) -> bytes:
    rng = random.Random(1)
    count = max(10, int(1000 * scale))
    return form_body(
        [(b"field_%04d" % i, None, b"value %d" % rng.getrandbits(30)) for i in range(count)]
    )


def single_upload(size: int) -> bytes:
    return form_body([(b"upload", b"data.bin", os.urandom(size))])


def payload_span(body: bytes) -> tuple[int, int]:
    start = body.index(b"\r\n\r\n") + 4
    return start, body.rindex(b"\r\n" + DELIMITER)


# ---- contenders ----


def python_multipart_parts(body: bytes, delimiter: bytes) -> list[bytes]:
    parts: list[bytearray] = []
    callbacks = {
        "on_part_begin": lambda: parts.append(bytearray()),
        "on_part_data": lambda data, start, end: parts[-1].extend(data[start:end]),
    }
    parser = MultipartParser(delimiter[2:], callbacks)
    parser.write(body)
    parser.finalize()
    return [bytes(part) for part in parts]


def werkzeug_parts(body: bytes, delimiter: bytes) -> list[bytes]:
    decoder = werkzeug_multipart.MultipartDecoder(delimiter[2:])
    decoder.receive_data(body)
    decoder.receive_data(None)
    parts: list[bytearray] = []
    while True:
        event = decoder.next_event()
        if isinstance(event, werkzeug_multipart.Epilogue) or event is werkzeug_multipart.NEED_DATA:
            break
        if isinstance(event, (werkzeug_multipart.Field, werkzeug_multipart.File)):
            parts.append(bytearray())
        elif isinstance(event, werkzeug_multipart.Data):
            parts[-1].extend(event.data)
    return [bytes(part) for part in parts]


# The splitter's targets, set in issue 3 (the multipart splitter), each on one ratio column.
SOURCE = "issue 3 (the multipart splitter)"
SMALL_FIELDS_TARGET = Target("reference", "reference ≥ 10x", SOURCE, minimum=10)
UPLOAD_TARGET = Target("floor", "ours ≤ 1.2x one copy", SOURCE, maximum=1.2)
FIND_TARGET = Target("find", "find ≥ 2.5x", SOURCE, minimum=2.5)
THROUGHPUT_TARGET = Target("random", "throughput ≥ 0.25", SOURCE, minimum=0.25)
NOT_SLOWER_TARGET = Target("reference", "reference ≥ 1x", SOURCE, minimum=1)
# Set in issue 12 (the splitter's worst case and its allocation floor).
WORST_CASE_SOURCE = "issue 12 (the splitter's worst case)"
HOSTILE_TARGET = Target("reference", "reference ≥ 1x (hostile)", WORST_CASE_SOURCE, minimum=1)
ALLOC_FLOOR_TARGET = Target("alloc", "ours ≤ 1.15x alloc floor", WORST_CASE_SOURCE, maximum=1.15)


@dataclass
class Case:
    name: str
    body: bytes
    delimiter: bytes
    # contender name -> callable; "ours" is always there
    extra: dict[str, Callable[[], object]] = field(default_factory=dict)
    target: Target | None = None
    # printed in the target column when there is no target
    no_target: str = ""
    parsers: bool = False
    # runs per timed sample (see harness.best_wall_times), for bodies of a few kilobytes
    number: int = 1

    def verdict(self, ratios: dict[str, float]) -> str:
        if self.target is None:
            return "-"
        return "yes" if self.target.met(ratios[self.target.column]) else "NO"


COLUMNS = [
    ("reference", "reference\n÷ ours"),
    ("floor", "ours ÷\none copy"),
    ("alloc", "ours ÷\nalloc floor"),
    ("find", "find\n÷ ours"),
    ("random", "throughput\nvs random"),
    ("python-multipart", "python-\nmultipart ÷"),
    ("werkzeug", "werkzeug\n÷ ours"),
]


def size_label(size: int) -> str:
    return f"{size / MIB:g} MiB" if size >= MIB else f"{size / 1024:g} KiB"


def pair_offsets(body: bytes, pairs: list[tuple[bytes, bytes]]) -> bytes:
    """The offsets of each head and payload of a split of `body` into `pairs`, as the allocation
    floor takes them: four native Py_ssize_t values per pair."""
    offsets = array.array("q" if struct.calcsize("P") == 8 else "i")
    at = 0
    for head, payload in pairs:
        head_start = body.index(head, at)
        payload_start = body.index(payload, head_start + len(head))
        offsets.extend(
            [head_start, head_start + len(head), payload_start, payload_start + len(payload)]
        )
        at = payload_start + len(payload)
    return offsets.tobytes()


def allocation_floor_case(name: str, body: bytes) -> Case:
    """Our call against the allocation floor: a C extension built here that makes the same
    bytes objects, tuples and list from offsets given to it, with no scan at all."""
    module, reason = build_floor.load()
    if module is None:
        return Case(name, body, DELIMITER, no_target=f"alloc floor unavailable ({reason})")
    offsets = pair_offsets(body, multipart_sections(body, DELIMITER))
    return Case(
        name,
        body,
        DELIMITER,
        extra={"alloc": lambda: module.pairs(body, offsets)},
        target=ALLOC_FLOOR_TARGET,
    )


# The hostile sweep's body sizes, each with the size its slowest shapes are timed again at
# (None: the same).
SWEEP_SIZES = [(1 << 10, None), (4 << 10, None), (16 << 10, None), (MIB, 8 * MIB)]

# The shapes of the sweep that were slowest against the reference once (a scan that met dense
# candidates and fell back on windows moving a byte or two at a time), at full size.
GO = b"--e69800048d476df181dd2c6bbc504012d6c3b698f36c72dba2a42995db50"
FIREFOX = b"-" * 29 + b"4451927916654511543547750"


def changed_at(delimiter: bytes, at: int) -> bytes:
    out = bytearray(delimiter)
    out[at] += 1
    return bytes(out)


HOSTILE_CLIENT_SHAPES = [
    ("requests delimiter over its last 2 bytes", b"--9f4c9427264d39338df47ad6d557899e", b"9e"),
    ("WebKit delimiter over its last 2 bytes", b"------WebKitFormBoundary0zWuvMyW34ZFvm4N", b"4N"),
    ("Firefox delimiter over its last 3 bytes", FIREFOX, FIREFOX[-3:]),
    ("'---x' + 22 dashes + 'a' over '-a'", b"---x" + b"-" * 22 + b"a", b"-a"),
    ("Go delimiter over itself less its last byte", GO, GO[:-1]),
    ("Firefox delimiter over itself, one digit changed", FIREFOX, changed_at(FIREFOX, 34)),
]


def hostile_client_cases(size: int) -> list[Case]:
    return [
        Case(
            f"{name}, {size_label(size)}",
            (unit * (size // len(unit) + 1))[:size],
            delimiter,
            target=HOSTILE_TARGET,
        )
        for name, delimiter, unit in HOSTILE_CLIENT_SHAPES
    ]


# Set in issue 19 (the search's worst case by design): the adversarial search's worst shapes.
ADVERSARIAL_SOURCE = "issue 19 (the search's worst case by design)"
ADVERSARIAL_TARGET = Target(
    "reference", "reference ≥ 1x (adversarial)", ADVERSARIAL_SOURCE, minimum=1
)


def adversarial_cases(scale: float) -> list[Case]:
    """The worst shapes bench/hostile_search.py found (tests/support/adversarial_shapes.py), at
    their own size (scaled down for a quick run)."""
    cases = []
    for index, shape in enumerate(WORST_SHAPES):
        size = max(1 << 10, int(shape["size"] * scale))
        body, delimiter = build_adversarial({**shape, "size": size})
        case = Case(
            f"adversarial search worst {index + 1}: delimiter of {len(delimiter)} bytes",
            body,
            delimiter,
            target=ADVERSARIAL_TARGET,
        )
        case.number = runs_per_sample(
            lambda case=case: reference_sections(case.body, case.delimiter)
        )
        cases.append(case)
    return cases


def build_cases(scale: float) -> list[Case]:
    big = max(MIB, int(32 * MIB * scale))
    mid = max(MIB, int(8 * MIB * scale))
    cases = []

    fields = small_fields(scale)
    cases.append(
        Case(
            f"{fields.count(DELIMITER) - 1:,} small fields",
            fields,
            DELIMITER,
            target=SMALL_FIELDS_TARGET,
            parsers=True,
        )
    )
    cases.append(
        allocation_floor_case(f"{fields.count(DELIMITER) - 1:,} small fields, alloc floor", fields)
    )

    upload = single_upload(big)
    start, end = payload_span(upload)
    view = memoryview(upload)
    cases.append(
        Case(
            f"one {size_label(big)} file upload",
            upload,
            DELIMITER,
            extra={"floor": lambda: bytes(view[start:end])},
            target=UPLOAD_TARGET,
            parsers=True,
        )
    )

    for size in (4 * MIB, big):
        label = size_label(size)
        noise = os.urandom(size)
        assert DELIMITER not in noise
        cases.append(
            Case(
                f"no delimiter, {label} random",
                noise,
                DELIMITER,
                extra={"find": (lambda body=noise: body.find(DELIMITER))},
                target=FIND_TARGET if size == 4 * MIB else None,
                no_target="(beyond the cache, see notes)",
            )
        )

    random_body = os.urandom(mid)
    dashes_x = b"-" * 68 + b"X-"
    cases.append(
        Case(
            f"68 dashes + 'X-' over {size_label(mid)} dashes",
            b"-" * mid,
            dashes_x,
            extra={"random": (lambda: multipart_sections(random_body, dashes_x))},
            target=THROUGHPUT_TARGET,
        )
    )
    period_two = b"ab" * 35
    cases.append(
        Case(
            f"'ab' * 35 over {size_label(mid)} near-matches",
            (b"ab" * 34 + b"aX") * (mid // 70),
            period_two,
            extra={"random": (lambda: multipart_sections(random_body, period_two))},
            target=NOT_SLOWER_TARGET,
        )
    )

    hostile = [
        (
            f"CR then {size_label(mid)} without CR/LF",
            DELIMITER + b"\r\nname: f\r\n\r\n\r" + b"x" * mid + b"\r\n" + DELIMITER + b"--",
            DELIMITER,
        ),
        (
            f"{size_label(mid)} preamble and epilogue",
            b"p" * mid + form_body([(b"f", None, b"v")]) + b"e" * mid,
            DELIMITER,
        ),
        (
            f"{int(50_000 * scale):,} sections, blank line only in the last",
            (DELIMITER + b"\r\nContent-Disposition: form-data\r\n") * int(50_000 * scale)
            + form_body([(b"f", None, b"v")]),
            DELIMITER,
        ),
        (
            f"delimiter + CRLF CRLF CRLF x {int(150_000 * scale):,}",
            (DELIMITER + b"\r\n\r\n\r\n") * int(150_000 * scale),
            DELIMITER,
        ),
        (f"64 KiB dashes over {size_label(mid)} dashes", b"-" * mid, b"-" * (64 << 10)),
        (
            f"64 KiB dashes + 'X-' over {size_label(mid)} dashes",
            b"-" * mid,
            b"-" * ((64 << 10) - 2) + b"X-",
        ),
        # Near matches of periodic delimiters that every window meets out of step.
        (
            f"'ab' * 35 over {size_label(mid)} of 'ab' * 33 + 'aXb'",
            (b"ab" * 33 + b"aXb") * (mid // 69),
            b"ab" * 35,
        ),
        (
            f"'aab' * 31 over {size_label(mid)} of 'aab' * 30 + 'aaX'",
            (b"aab" * 30 + b"aaX") * (mid // 93),
            b"aab" * 31,
        ),
        (
            f"'ab' * 35 + 'X' over {size_label(mid)} of 'ab'",
            b"ab" * (mid // 2),
            b"ab" * 35 + b"X",
        ),
    ]
    for name, body, delimiter in hostile:
        cases.append(Case(name, body, delimiter, target=NOT_SLOWER_TARGET))
    cases += hostile_client_cases(mid)
    cases += adversarial_cases(scale)
    return cases


@dataclass
class Sweep:
    shapes: int
    size: int
    slower: int  # shapes slower than the reference in the sweep's quick timing
    worst: list[tuple[float, Shape]]  # the slowest shapes, with their quick ratio


# A timed sample of a short call runs it this long in all (see runs_per_sample).
SAMPLE_SECONDS = 50e-6


def runs_per_sample(call: Callable[[], object]) -> int:
    """How many runs of `call` in a row make one timed sample of about SAMPLE_SECONDS: one for
    large bodies, dozens for bodies of a kilobyte."""
    begin = time.perf_counter()
    call()
    return max(1, int(SAMPLE_SECONDS / max(time.perf_counter() - begin, 1e-7)))


def sweep_hostile_shapes(size: int, keep: int, rounds: int) -> Sweep:
    """Every hostile shape at `size` bytes: checked against the reference, then timed in a few
    interleaved rounds; the `keep` slowest relative to the reference are given back."""
    shapes = hostile_shapes()
    ratios = []
    for shape in shapes:
        body = shape.body(size)
        delimiter = shape.delimiter
        if multipart_sections(body, delimiter) != reference_sections(body, delimiter):
            raise AssertionError(f"{shape.name}: result differs from the reference splitter")

        def reference(body=body, delimiter=delimiter):
            return reference_sections(body, delimiter)

        times = harness.best_wall_times(
            {
                "ours": lambda body=body, delimiter=delimiter: multipart_sections(body, delimiter),
                "reference": reference,
            },
            rounds,
            0.0,
            runs_per_sample(reference),
        )
        ratios.append((times["reference"] / times["ours"], shape))
    ratios.sort(key=lambda pair: pair[0])
    slower = sum(1 for ratio, _ in ratios if ratio < 1)
    return Sweep(len(shapes), size, slower, ratios[:keep])


def sweep_case(sweep: Sweep, size: int, repeat: int, budget: float) -> tuple[Case, dict]:
    """The sweep's slowest shapes timed again at `size`, as ordinary rows would be; the row is
    the slowest of them, named by its shape."""
    worst: tuple[float, Case, dict] | None = None
    for _, shape in sweep.worst:
        body = shape.body(size)
        case = Case(shape.name, body, shape.delimiter)
        case.number = runs_per_sample(
            lambda case=case: reference_sections(case.body, case.delimiter)
        )
        ratios = run_case(case, repeat, budget)
        if worst is None or ratios["reference"] < worst[0]:
            worst = (ratios["reference"], case, ratios)
    assert worst is not None
    _, case, ratios = worst
    case.name = (
        f"hostile sweep at {size_label(sweep.size)}, worst of {sweep.shapes}: {shorten(case.name)}"
    )
    case.target = HOSTILE_TARGET
    return case, ratios


def shorten(text: str, width: int = 90) -> str:
    """The text within `width` characters, its middle left out: a shape's name begins with its
    delimiter's style and ends with what its body is made of, both needed to tell it."""
    if len(text) <= width:
        return text
    head = (width - 3) // 2
    return text[:head] + "..." + text[len(text) - (width - 3 - head) :]


def run_case(case: Case, repeat: int, budget: float) -> dict[str, float]:
    def ours():
        return multipart_sections(case.body, case.delimiter)

    def reference():
        return reference_sections(case.body, case.delimiter)

    result = ours()
    if result != reference():
        raise AssertionError(f"{case.name}: result differs from the reference splitter")
    if "floor" in case.extra and case.extra["floor"]() != result[0][1]:
        raise AssertionError(f"{case.name}: the one-copy floor copies something else")
    if "find" in case.extra and (case.extra["find"]() != -1 or result != []):
        raise AssertionError(f"{case.name}: the body holds the delimiter")

    contenders: dict[str, Callable[[], object]] = {"reference": reference, **case.extra}
    if case.parsers:
        payloads = [payload for _, payload in result]
        if MultipartParser is not None:
            if python_multipart_parts(case.body, case.delimiter) != payloads:
                raise AssertionError(f"{case.name}: python-multipart disagrees")
            contenders["python-multipart"] = lambda: python_multipart_parts(
                case.body, case.delimiter
            )
        if werkzeug_multipart is not None:
            if werkzeug_parts(case.body, case.delimiter) != payloads:
                raise AssertionError(f"{case.name}: werkzeug disagrees")
            contenders["werkzeug"] = lambda: werkzeug_parts(case.body, case.delimiter)

    gc.collect()
    # Shuffled rounds: turned by one place, each contender would follow the same other one in
    # all but one round in each turn, and a call that runs after a heavy parser (whose objects
    # the allocator has just taken back) is slowed by a tenth or more.
    times = harness.best_wall_times(
        {"ours": ours, **contenders}, repeat, budget, case.number, random.Random(len(case.body))
    )
    ours_time = times.pop("ours")
    ratios = {}
    for name, other in times.items():
        # "floor" and "alloc": how much slower ours is than one copy, or than making the result
        # objects alone. Otherwise the contender's time over ours: how many times faster ours
        # is, or, for "random" (ours on a random body of the same size), our throughput here
        # relative to there.
        ratios[name] = ours_time / other if name in ("floor", "alloc") else other / ours_time
    return ratios


def peak_memory(call: Callable[[], object]) -> int:
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        kept = call()
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    del kept
    return peak


def format_table(rows: list[tuple[Case, dict[str, float]]]) -> str:
    headers = [["body", ""], ["size", ""]]
    headers += [title.split("\n") for _, title in COLUMNS]
    headers += [["target", ""], ["met", ""]]
    table = []
    for case, ratios in rows:
        size = len(case.body)
        size_text = f"{size / MIB:.1f} MiB" if size >= MIB else f"{size / 1024:.0f} KiB"
        cells = [case.name, size_text]
        for key, _ in COLUMNS:
            cells.append(f"{ratios[key]:.2f}" if key in ratios else "-")
        cells += [case.target.text if case.target else case.no_target, case.verdict(ratios)]
        table.append(cells)
    return "\n".join(harness.format_table(headers, table, "l" * len(headers)))


def format_chart(rows: list[tuple[Case, dict[str, float]]]) -> str:
    """Bars of 'reference ÷ ours' per body."""
    key = COLUMNS[0][0]
    groups = [(case.name, [Bar(key, ratios.get(key), "not timed")]) for case, ratios in rows]
    return "\n".join(harness.render_chart("reference ÷ ours", "ours", groups))


def target_origins(cases: list[Case]) -> str:
    targets = [case.target for case in cases if case.target is not None]
    return "\n".join(["Targets, each with where it comes from:", *harness.target_origins(targets)])


NOTES = """\
How to read it (each number is a ratio measured in this run, best of N, never a time):
  reference ÷ ours   times faster than the pure-Python reference splitter (bytes.split + slices).
  ours ÷ one copy    our whole call against bytes(memoryview(body)[a:b]) of the one payload: the
                     floor for an upload, since the payload has to be copied once anyway.
  find ÷ ours        our complete call on a body without the delimiter against body.find(delimiter).
  ours ÷ alloc floor our whole call against a C extension (bench/alloc_floor) that makes the same
                     bytes objects, tuples and list from given offsets, with no scan at all.
  throughput vs random  our throughput on this body divided by ours on a random body of the same
                     size and delimiter; 1.0 means the hostile body costs nothing extra.
  python-multipart ÷, werkzeug ÷  full streaming parsers, for context only: they also parse the
                     headers, so they do more; their part data is checked equal to our payloads.
Caveats:
  - Bodies larger than the last-level cache are read from memory: the scan is then bound by memory
    bandwidth, as body.find is too, and their ratio shrinks towards 2x; the 4 MiB row is the
    cache-resident comparison. The one-copy floor pays for fresh pages of a new 32 MiB object, as
    our payload copy does; the gap between them is the scan.
  - Results vary run to run by several percent on a shared machine; rerun before trusting a
    ratio close to its target.
  - The 'ab' * 35, 'aab' * 31 and 'ab' * 35 + 'X' rows, the client-delimiter rows and the sweep
    are bodies made to defeat the probe filter (dense candidates that fail late): there the scan
    gives up on its probes and chooses others from the body ahead, and at last the two-way
    matcher finishes the search in linear time. For a periodic delimiter it sifts the body for
    stretches that keep the period once its windows move on slowly; the reference's bytes.find
    runs its own two-way search there.
  - The hostile sweep times every shape of tests/support/hostile_shapes.py at each size it names (1, 4
    and 16 KiB, where setting up the search weighs most, and 1 MiB), in a few quick rounds, then
    its slowest again (the 1 MiB ones at 8 MiB); each size's row is the slowest of those, named
    by its shape. Calls on small bodies are timed many in a row per sample.
"""


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small bodies, few repeats")
    parser.add_argument("--repeat", type=int, default=7, help="minimum timed runs per contender")
    parser.add_argument(
        "--chart", action="store_true", help="also draw the reference ratios as bars"
    )
    args = parser.parse_args(argv)
    scale = 0.05 if args.quick else 1.0
    repeat = 2 if args.quick else args.repeat
    budget = 0.05 if args.quick else 0.5

    cases = build_cases(scale)
    rows = []
    for case in cases:
        rows.append((case, run_case(case, repeat, budget)))
    # The sweep runs on small bodies, where setting up the search and choosing its probes
    # weigh most, and on a large one, whose worst shapes are timed again at 8 MiB.
    sweeps = []
    for size, timed_at in SWEEP_SIZES:
        sweep_size = min(size, 64 << 10) if args.quick else size
        sweep = sweep_hostile_shapes(
            sweep_size, keep=2 if args.quick else 8, rounds=2 if args.quick else 3
        )
        size_timed = sweep_size if timed_at is None else max(MIB, int(timed_at * scale))
        worst_case, worst_ratios = sweep_case(sweep, size_timed, repeat, budget)
        rows.append((worst_case, worst_ratios))
        cases.append(worst_case)
        sweeps.append((sweep, worst_case, worst_ratios))
    if args.quick:
        print("quick run: bodies scaled down to 5%; the targets are meant for the full run\n")
    print(format_table(rows))
    print()
    print(target_origins(cases))
    print()
    if args.chart:
        print(format_chart(rows))
        print()
    many_empty = next(case for case in cases if case.name.startswith("delimiter + CRLF"))
    ours_peak = peak_memory(lambda: multipart_sections(many_empty.body, many_empty.delimiter))
    reference_peak = peak_memory(lambda: reference_sections(many_empty.body, many_empty.delimiter))
    print(
        f"peak traced memory on '{many_empty.name}': reference ÷ ours = "
        f"{reference_peak / ours_peak:.2f}"
    )
    print()
    for sweep, worst_case, worst_ratios in sweeps:
        print(
            f"hostile sweep: {sweep.shapes} shapes (tests/support/hostile_shapes.py) at "
            f"{size_label(sweep.size)}, {sweep.slower} slower than the reference in the sweep's "
            f"quick timing; its {len(sweep.worst)} slowest timed again at "
            f"{size_label(len(worst_case.body))}:"
        )
        for ratio, shape in sweep.worst:
            print(f"  {ratio:5.2f}  {shape.name}")
        slowest = worst_case.name.split(": ", 1)[1]
        print(f"  slowest again: {slowest} -> {worst_ratios['reference']:.2f}")
        print()
    print(NOTES)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
