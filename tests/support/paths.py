"""Where the repository and the data beside it are."""

from __future__ import annotations

from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SOURCES = REPO / "src"
# Corpora and sample bodies beside the repository, never copied into it: tests, fuzzers and
# benchmarks read them when present and run without them.
SHARED = REPO.parent / "shared"
BENCH_DATA = SHARED / "bench-data"
MULTIPART_SAMPLES = SHARED / "multipart-samples"
