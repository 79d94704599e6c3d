"""Adversarial search for multipart_sections' slowest bodies against the reference splitter.

Random search and hill climbing over the shape families of tests/support/adversarial_shapes.py
(delimiters of 1 to 4096 bytes over alphabets of any size, near copies with k bytes changed,
periodic prefixes then a tail, near matches planted at a chosen density, mixes of these), at
body sizes of 1 KiB to 8 MiB. The objective is time(ours) / time(reference), both timed in
interleaved rounds (best of each); every result is checked against the reference first. It
prints the worst shapes found, each with the line that rebuilds it:

    .venv/bin/python bench/hostile_search.py --minutes 30           # the search
    .venv/bin/python bench/hostile_search.py --replay '<shape json>'  # time one shape again
    .venv/bin/python bench/hostile_search.py --module other.so ...    # search another build

Run it pinned to one core (`taskset -c N`) on a shared machine; ratios move by several percent
between runs, so the worst shapes are timed again, longer, before they are printed.
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import json
import random
import sys
import time

import harness  # noqa: F401  (puts tests/ on the path)
from support.adversarial_shapes import build, mutate, random_shape
from support.multipart_reference import reference_sections

# A timed sample runs a call this long in all (many runs in a row for small bodies).
SAMPLE_SECONDS = 1e-3


def load_module(path: str | None):
    if path is None:
        import quoril_accel

        return quoril_accel
    loader = importlib.machinery.ExtensionFileLoader("quoril_accel", path)
    spec = importlib.util.spec_from_file_location("quoril_accel", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def ratio(sections, body: bytes, delimiter: bytes, rounds: int) -> float:
    """time(ours) / time(reference), best of `rounds` interleaved samples each."""
    if sections(body, delimiter) != reference_sections(body, delimiter):
        raise AssertionError(f"result differs from the reference: {delimiter[:40]!r}")
    begin = time.perf_counter()
    reference_sections(body, delimiter)
    once = time.perf_counter() - begin
    runs = max(1, int(SAMPLE_SECONDS / max(once, 1e-7)))
    clock = time.perf_counter
    best = {"ours": float("inf"), "reference": float("inf")}
    for r in range(rounds):
        order = ("ours", "reference") if r % 2 == 0 else ("reference", "ours")
        for name in order:
            call = sections if name == "ours" else reference_sections
            begin = clock()
            for _ in range(runs):
                call(body, delimiter)
            best[name] = min(best[name], (clock() - begin) / runs)
    return best["ours"] / best["reference"]


def rebuild_line(shape: dict) -> str:
    return f"bench/hostile_search.py --replay '{json.dumps(shape, separators=(',', ':'))}'"


def describe(shape: dict, delimiter: bytes) -> str:
    segments = "+".join(f"{kind}({k})" for kind, _, k in shape["segments"])
    prefix = "+".join(f"{kind}({k})x{n}" for kind, n, k in shape.get("prefix", []))
    return (
        f"{shape['size'] >> 10} KiB, delimiter[{len(delimiter)}] {shape['dkind']} over "
        f"{shape['alphabet']} {shape['letters']} {delimiter[:24]!r}, body "
        f"{prefix + ' then ' if prefix else ''}{segments}"
        f"{', occurrences 1/2**' + str(shape['occurrences']) if shape['occurrences'] else ''}"
    )


def search(sections, minutes: float, seed: int, sizes: tuple[int, int], keep: int) -> list:
    rng = random.Random(seed)
    deadline = time.monotonic() + 60 * minutes
    found: list[tuple[float, dict]] = []  # (ratio, shape), worst first
    evaluated = 0
    while time.monotonic() < deadline:
        if found and rng.random() < 0.7:
            # Hill climbing from one of the worst so far, the worst most often.
            parent = found[min(len(found) - 1, int(rng.expovariate(0.5)))][1]
            shape = mutate(rng, parent, sizes)
        else:
            shape = random_shape(rng, 1 << rng.randint(*sizes))
        body, delimiter = build(shape)
        if not delimiter:
            continue
        value = ratio(sections, body, delimiter, rounds=3)
        evaluated += 1
        if len(found) < keep or value > found[-1][0]:
            # A candidate for the list is timed again, longer, before it displaces another.
            value = min(value, ratio(sections, body, delimiter, rounds=7))
            key = json.dumps(shape, sort_keys=True)
            found = [pair for pair in found if json.dumps(pair[1], sort_keys=True) != key]
            found.append((value, shape))
            found.sort(key=lambda pair: -pair[0])
            del found[keep:]
            if value == found[0][0]:
                print(f"[{evaluated}] worst so far {value:.3f}: {describe(shape, delimiter)}")
                print(f"        {rebuild_line(shape)}")
                sys.stdout.flush()
    print(f"{evaluated} shapes evaluated")
    return found


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", type=int, default=12, help="worst shapes printed")
    parser.add_argument("--min-size", type=int, default=10, help="log2 of the smallest body")
    parser.add_argument("--max-size", type=int, default=23, help="log2 of the largest body")
    parser.add_argument("--module", help="search this build of the module (a .so path)")
    parser.add_argument("--replay", help="time one shape (its JSON line) again")
    args = parser.parse_args(argv)
    sections = load_module(args.module).multipart_sections
    if args.replay:
        shape = json.loads(args.replay)
        body, delimiter = build(shape)
        print(f"{ratio(sections, body, delimiter, rounds=15):.3f}  {describe(shape, delimiter)}")
        return 0
    found = search(sections, args.minutes, args.seed, (args.min_size, args.max_size), args.keep)
    print("\nworst shapes, ours / reference timed again (15 rounds):")
    for _, shape in found:
        body, delimiter = build(shape)
        value = ratio(sections, body, delimiter, rounds=15)
        print(f"{value:6.3f}  {describe(shape, delimiter)}\n        {rebuild_line(shape)}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
