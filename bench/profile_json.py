"""Where json_dumps spends its time, payload by payload, with Linux perf.

    python bench/profile_json.py                  # perf record + report for every payload
    python bench/profile_json.py canada twitter   # only these
    python bench/profile_json.py --loop NAME      # just call json_dumps on NAME in a loop
                                                   # (to run under perf or valgrind by hand)

Payload names are those of bench/payloads.py and, when ../shared/bench-data is present, the
corpora (twitter, citm_catalog, canada, github); "floats" and "ints" are flat lists of the
geometry-like payload's floats and of as many small ints. Needs `perf` (Debian: linux-perf).
The installed wheel is built without debug information, so the profile runs against a copy
built from this tree with it (-O3 -g) into bench/results/profile-build (ignored by git), where
perf can attribute samples to inlined code and source lines; --no-build profiles whatever
`import quoril_accel` finds. The report lists self time per symbol, the
extension's and the interpreter's together.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bench_json
import harness
import payloads


def load(name: str) -> object:
    if name in payloads.GENERATORS:
        return payloads.GENERATORS[name]()
    if name == "floats":
        return list(payloads.iter_floats(payloads.geometry_like()))
    if name == "ints":
        return [i % 100 for i in range(len(list(payloads.iter_floats(payloads.geometry_like()))))]
    path = harness.CORPUS_DIR / f"{name}.json"
    if path.is_file():
        return json.loads(path.read_text(encoding="utf-8"))
    raise SystemExit(f"profile_json: unknown payload {name!r}")


def loop(name: str, seconds: float) -> None:
    from quoril_accel import json_dumps

    value = load(name)
    print(f"{name}: quoril_accel from {sys.modules['quoril_accel'].__file__}", file=sys.stderr)
    json_dumps(value)
    # Payload set-up is sampled too; it is short next to the loop and shows as interpreter time.
    calls = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        for _ in range(10):
            json_dumps(value)
        calls += 10
    print(f"{name}: {calls} calls", file=sys.stderr)


BUILD_DIR = harness.RESULTS_DIR / "profile-build"


def build_with_symbols() -> Path:
    """Builds and installs a copy of the extension with symbols; returns where it is."""
    target = BUILD_DIR / "site"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "install",
            "-q",
            "--disable-pip-version-check",
            "--no-build-isolation",
            "--no-deps",
            "--upgrade",
            "--target",
            str(target),
            "-C",
            "install.strip=false",
            "-C",
            f"build-dir={BUILD_DIR / 'build'}",
            "-C",
            "cmake.define.CMAKE_CXX_FLAGS=-g",
            str(Path(__file__).resolve().parents[1]),
        ],
        check=True,
    )
    return target


def profile(name: str, seconds: float, top: int, env: dict[str, str]) -> None:
    perf = shutil.which("perf")
    if perf is None:
        raise SystemExit("profile_json: perf not found (apt-get install linux-perf)")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        subprocess.run(
            [
                perf,
                "record",
                "-q",
                "-F",
                "2999",
                "-g",
                "-o",
                data,
                "--",
                sys.executable,
                __file__,
                "--loop",
                name,
                "--seconds",
                str(seconds),
            ],
            check=True,
            env=env,
        )
        report = subprocess.run(
            [
                perf,
                "report",
                "-i",
                data,
                "--stdio",
                "--no-children",
                "--sort",
                "dso,symbol",
                "-g",
                "none",
                "--percent-limit",
                "0.7",
            ],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    print(f"== {name}")
    shown = 0
    for line in report.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        print("  " + line.strip())
        shown += 1
        if shown >= top:
            break


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="payloads to profile (default: all)")
    parser.add_argument("--loop", metavar="NAME", help="only run json_dumps on NAME in a loop")
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--top", type=int, default=25, help="symbols listed per payload")
    parser.add_argument("--no-build", action="store_true", help="profile the installed module")
    args = parser.parse_args(argv)
    if args.loop:
        loop(args.loop, args.seconds)
        return 0
    names = args.names or list(payloads.GENERATORS) + [
        name for name in bench_json.CORPORA if (harness.CORPUS_DIR / f"{name}.json").is_file()
    ]
    env = dict(os.environ)
    if not args.no_build:
        env["PYTHONPATH"] = os.pathsep.join(
            filter(None, [str(build_with_symbols()), env.get("PYTHONPATH")])
        )
    for name in names:
        profile(name, args.seconds, args.top, env)
    return 0


if __name__ == "__main__":
    sys.exit(main())
