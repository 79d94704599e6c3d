"""The benchmark entry point (``make bench``): the JSON table, then the multipart table.

Usage: python bench/run.py [--quick] [--chart] [--only json|multipart]

--quick and --chart are passed on to each benchmark's main(argv).
"""

from __future__ import annotations

import argparse
import sys


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="run.py", description="quoril_accel benchmarks")
    parser.add_argument("--quick", action="store_true", help="fewer repeats, for a CI smoke run")
    parser.add_argument("--chart", action="store_true", help="draw the ratios as bars as well")
    parser.add_argument("--only", choices=["json", "multipart"], help="run one benchmark only")
    args = parser.parse_args(argv)
    passed = (["--quick"] if args.quick else []) + (["--chart"] if args.chart else [])

    status = 0
    # Each benchmark is imported only when it runs: both import the module under test at once.
    if args.only in (None, "json"):
        import bench_json

        status |= bench_json.main(list(passed)) or 0
    if args.only in (None, "multipart"):
        import bench_multipart

        print(flush=True)
        status |= bench_multipart.main(list(passed)) or 0
    return status


if __name__ == "__main__":
    sys.exit(main())
