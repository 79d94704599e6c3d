"""What the JSON and multipart benchmarks share: the timing loop, interleaved rounds, targets
with their origin, the corpora and their checksums, and the table and the chart.

Every figure a benchmark prints is a ratio of times measured in one run, in interleaved rounds,
so that every contender sees the same machine; absolute times are context, never a result.
"""

from __future__ import annotations

import hashlib
import itertools
import math
import platform
import random
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"

# The test support package (tests/support) holds the references the benchmarks check results
# against and the paths of the data beside the repository.
_SUPPORT_ROOT = str(BENCH_DIR.parent / "tests")
if _SUPPORT_ROOT not in sys.path:
    sys.path.append(_SUPPORT_ROOT)

from support.paths import BENCH_DATA

# Standard corpora beside the repository, read when present; the benchmarks run without them.
CORPUS_DIR = BENCH_DATA
# sha256sum's format: "<hex digest>  <file name>", one corpus a line.
CHECKSUMS = BENCH_DIR / "corpora.sha256"


# --- timing ---------------------------------------------------------------------------------------


def make_timer(expr: str) -> Callable[[object, int, object], float]:
    """timer(v, n, f): seconds for n runs of `expr`, in terms of `f` and `v`. A loop like
    timeit's: the call is inlined in the loop body and `f` is a fast local."""
    source = (
        "def timer(v, n, _f):\n"
        "    f = _f\n"
        "    t0 = _clock()\n"
        "    for _ in _repeat(None, n):\n"
        f"        {expr}\n"
        "    return _clock() - t0\n"
    )
    namespace = {"_clock": time.perf_counter, "_repeat": itertools.repeat}
    # The expression is one of the benchmarks' fixed templates, never outside input.
    exec(compile(source, f"<timer {expr}>", "exec"), namespace)  # noqa: S102
    return namespace["timer"]


def calibrate(
    timer: Callable[[object, int, object], float], value: object, function: object, seconds: float
) -> int:
    """Runs per batch so that a batch takes about `seconds`; the probing doubles as warm-up."""
    n = 1
    while True:
        elapsed = timer(value, n, function)
        if elapsed >= seconds / 4 or n >= 1 << 24:
            return max(1, math.ceil(n * seconds / max(elapsed, 1e-9)))
        n *= 2


def interleave[K](
    keys: Sequence[K],
    measure: Callable[[K], float],
    rounds: int,
    *,
    rng: random.Random | None = None,
    budget: float | None = None,
    max_rounds: int = 200,
) -> dict[K, list[float]]:
    """Samples of measure(key) taken in rounds, each measuring every key once, so that every
    contender sees the same machine. With `rng` the order is shuffled each round; without it,
    it turns by one place each round, so that no contender always runs right after the same
    other one (a call that reads another body pushes the body out of the cache). At least
    `rounds` rounds; with `budget`, more while the rounds stay within `budget` seconds and
    `max_rounds`."""
    samples: dict[K, list[float]] = {key: [] for key in keys}
    order = list(keys)
    started = time.perf_counter()
    done = 0
    while done < rounds or (
        budget is not None and time.perf_counter() - started < budget and done < max_rounds
    ):
        if rng is not None:
            rng.shuffle(order)
        for key in order:
            samples[key].append(measure(key))
        if rng is None:
            order = order[1:] + order[:1]
        done += 1
    return samples


def best_wall_times(
    calls: dict[str, Callable[[], object]],
    repeat: int,
    budget: float,
    number: int = 1,
    rng: random.Random | None = None,
) -> dict[str, float]:
    """Minimum wall time of one run of each call, over interleaved rounds turning by one place
    (or shuffled, with `rng`; see interleave): at least `repeat` rounds, more while they stay
    within `budget` seconds. Each sample times `number` runs in a row and counts their mean, so
    that calls of a microsecond or two are not lost in the clock's own cost."""

    def once(name: str) -> float:
        call = calls[name]
        begin = time.perf_counter()
        for _ in range(number):
            call()
        return (time.perf_counter() - begin) / number

    samples = interleave(list(calls), once, repeat, rng=rng, budget=budget)
    return {name: min(times) for name, times in samples.items()}


# --- targets --------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Target:
    """A bound on one ratio column, and the issue that set it."""

    column: str
    text: str  # as printed, e.g. "reference ≥ 10x"
    source: str  # where the figure comes from, e.g. "issue 3"
    minimum: float | None = None
    maximum: float | None = None

    def met(self, ratio: float) -> bool:
        if self.minimum is not None and ratio < self.minimum:
            return False
        return self.maximum is None or ratio <= self.maximum


def target_origins(targets: Sequence[Target]) -> list[str]:
    """One line per target text, in first-seen order, saying where it comes from."""
    seen: dict[str, str] = {}
    for target in targets:
        seen.setdefault(target.text, target.source)
    return [f"  {text}: {source}" for text, source in seen.items()]


# --- corpora --------------------------------------------------------------------------------------


def expected_checksums() -> dict[str, str]:
    """The checksum list: file name -> sha256 hex digest."""
    found = {}
    for line in CHECKSUMS.read_text(encoding="ascii").splitlines():
        if line.strip():
            digest, name = line.split(maxsplit=1)
            found[name.lstrip("*")] = digest
    return found


def checked_corpora(
    names: Sequence[str], suffix: str = ".json"
) -> tuple[dict[str, Path], list[str]]:
    """The corpora of `names` found in CORPUS_DIR whose checksum is the listed one, and a note for
    each one left out (absent, unlisted or different)."""
    if not CORPUS_DIR.is_dir():
        return {}, [f"corpora rows absent: {CORPUS_DIR} not found"]
    expected = expected_checksums()
    found: dict[str, Path] = {}
    notes: list[str] = []
    for name in names:
        path = CORPUS_DIR / f"{name}{suffix}"
        if not path.is_file():
            notes.append(f"{name}: no {path.name} in {CORPUS_DIR}")
        elif path.name not in expected:
            notes.append(f"{name}: {path.name} is not in {CHECKSUMS.name}")
        elif hashlib.sha256(path.read_bytes()).hexdigest() != expected[path.name]:
            notes.append(f"{name}: {path.name} differs from its checksum in {CHECKSUMS.name}")
        else:
            found[name] = path
    return found, notes


# --- report ---------------------------------------------------------------------------------------


def marks() -> tuple[str, str, str]:
    """Met, missed and a bar block, in the output's encoding when it has them."""
    encoding = getattr(sys.stdout, "encoding", None) or "ascii"
    try:
        "✓✗█".encode(encoding)
        return "✓", "✗", "█"
    except (UnicodeEncodeError, LookupError):
        return "ok", "NO", "#"


def format_table(
    headers: Sequence[Sequence[str]], rows: Sequence[Sequence[str]], align: str
) -> list[str]:
    """Lines of a table: one header line per level of `headers` (a list of lines per column), a
    rule, then the rows. `align` holds "l" or "r" per column; columns are two spaces apart."""
    levels = max(len(header) for header in headers)
    headers = [list(header) + [""] * (levels - len(header)) for header in headers]
    widths = [
        max(*(len(text) for text in header), *(len(row[i]) for row in rows), 0)
        for i, header in enumerate(headers)
    ]

    def line(cells: Sequence[str]) -> str:
        return "  ".join(
            cell.ljust(width) if side == "l" else cell.rjust(width)
            for cell, width, side in zip(cells, widths, align, strict=True)
        )

    lines = [line([header[level] for header in headers]) for level in range(levels)]
    lines.append("  ".join("-" * width for width in widths))
    lines += [line(row) for row in rows]
    return lines


@dataclass
class Bar:
    """One bar of the chart: a ratio, or, when there is none, why."""

    name: str
    ratio: float | None
    missing: str = ""


def render_chart(
    title: str, subject: str, groups: Sequence[tuple[str, Sequence[Bar]]]
) -> list[str]:
    """Bars of log2(ratio), grouped under their row's name: right of '|' `subject` is faster,
    left of it slower; five columns per doubling, clipped at 1/4x and 32x."""
    _, _, block = marks()
    per_doubling, left, right = 5, 2, 5
    label = max((len(bar.name) for _, bars in groups for bar in bars), default=0) + 2
    lines = [
        f"{title} (log scale, one step = 2x; right of '|': {subject} faster)",
        " " * label
        + "1/4x".ljust(per_doubling * left)
        + "1x"
        + " " * (per_doubling * right - 4)
        + f"{2**right}x",
    ]
    for name, bars in groups:
        lines.append(name)
        for bar in bars:
            if bar.ratio is None:
                lines.append(
                    f"  {bar.name:<{label - 2}}"
                    + " " * (per_doubling * left)
                    + f"|  ({bar.missing})"
                )
                continue
            steps = round(math.log2(bar.ratio) * per_doubling)
            steps = max(-per_doubling * left, min(per_doubling * right, steps))
            if steps >= 0:
                drawn = " " * (per_doubling * left) + "|" + block * steps
            else:
                drawn = " " * (per_doubling * left + steps) + block * (-steps) + "|"
            lines.append(
                f"  {bar.name:<{label - 2}}{drawn.ljust(per_doubling * (left + right) + 2)} {bar.ratio:.2f}x"
            )
    return lines


def machine() -> str:
    """The processor's model name (or the platform's word for it) and the system."""
    model = platform.processor() or platform.machine()
    try:
        for text in Path("/proc/cpuinfo").read_text().splitlines():
            if text.startswith("model name"):
                model = text.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{model}, {platform.system()} {platform.release()}"
