"""Shared fixtures: the data beside the repository, and hypothesis settings for the suite."""

from __future__ import annotations

import pathlib

import pytest
from hypothesis import HealthCheck, settings

REPO = pathlib.Path(__file__).resolve().parent.parent
SHARED = REPO.parent / "shared"
BENCH_DATA = SHARED / "bench-data"

# No deadline: a single example may be a large tree, and timing is the benchmark's business.
settings.register_profile(
    "quoril", deadline=None, suppress_health_check=[HealthCheck.too_slow], print_blob=True
)
settings.load_profile("quoril")


@pytest.fixture(scope="session")
def bench_data() -> pathlib.Path:
    """The directory of benchmark corpora next to the repository; skips when it is absent."""
    if not BENCH_DATA.is_dir():
        pytest.skip(f"no benchmark data at {BENCH_DATA}")
    return BENCH_DATA
