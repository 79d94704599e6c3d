"""Hypothesis settings for the suite, and the shared fixtures of the support package."""

from __future__ import annotations

from hypothesis import HealthCheck, settings
from support.fixtures import bench_data, unraisable, unraisable_types

__all__ = ["bench_data", "unraisable", "unraisable_types"]

# No deadline: a single example may be a large tree, and timing is the benchmark's business.
settings.register_profile(
    "quoril", deadline=None, suppress_health_check=[HealthCheck.too_slow], print_blob=True
)
settings.load_profile("quoril")
