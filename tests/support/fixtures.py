"""The pytest fixtures every test module may use (tests/conftest.py makes them visible)."""

from __future__ import annotations

import sys
from collections.abc import Callable
from pathlib import Path

import pytest

from support.paths import BENCH_DATA


@pytest.fixture(scope="session")
def bench_data() -> Path:
    """The directory of benchmark corpora next to the repository; skips when it is absent."""
    if not BENCH_DATA.is_dir():
        pytest.skip(f"no benchmark data at {BENCH_DATA}")
    return BENCH_DATA


def _collect_unraisable(monkeypatch: pytest.MonkeyPatch, keep: Callable[[object], object]) -> list:
    seen: list = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(keep(info)))
    return seen


@pytest.fixture
def unraisable(monkeypatch: pytest.MonkeyPatch) -> list:
    """What goes to the unraisable-exception hook during the test: the hook's records, with
    their exc_type, exc_value and object."""
    return _collect_unraisable(monkeypatch, lambda info: info)


@pytest.fixture
def unraisable_types(monkeypatch: pytest.MonkeyPatch) -> list[type[BaseException]]:
    """The exception types that go to the unraisable-exception hook during the test; keeps no
    reference to the exceptions or objects, so that reference counts stay as they were."""
    return _collect_unraisable(monkeypatch, lambda info: info.exc_type)
