"""A short run of both fuzz targets (fuzz/), as CI can afford: every generated seed, a few
thousand random inputs, and, when atheris is installed, a brief coverage-guided run of each
target script. The long campaign is scripts/fuzz.sh.
"""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import fuzz_checks
import make_seeds
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

FUZZ = Path(fuzz_checks.__file__).resolve().parent

TARGETS = [
    pytest.param("json_dumps", id="json_dumps"),
    pytest.param("multipart_sections", id="multipart_sections"),
]
CHECKS = {
    "json_dumps": fuzz_checks.check_json_dumps,
    "multipart_sections": fuzz_checks.check_multipart_sections,
}


@pytest.fixture(scope="module")
def seeds(tmp_path_factory: pytest.TempPathFactory) -> Path:
    directory = tmp_path_factory.mktemp("seeds")
    make_seeds.main(directory)
    return directory


class TestSeeds:
    @pytest.mark.parametrize("target", TARGETS)
    def test_every_seed_matches_the_reference(self, seeds: Path, target: str) -> None:
        files = sorted((seeds / target).iterdir())
        assert len(files) >= 50
        for path in files:
            CHECKS[target](path.read_bytes())


class TestRandomInputs:
    @pytest.mark.parametrize("target", TARGETS)
    @settings(max_examples=2000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(data=st.binary(max_size=1500))
    def test_random_bytes_match_the_reference(self, target: str, data: bytes) -> None:
        CHECKS[target](data)


@pytest.mark.skipif(importlib.util.find_spec("atheris") is None, reason="atheris not installed")
@pytest.mark.skipif(
    os.environ.get("QUORIL_UNDER_SANITIZER") == "1",
    reason="the preloaded gcc ASan runtime supplies its own coverage callbacks, which shadow "
    "libFuzzer's; scripts/fuzz.sh fuzzes a sanitizer build with a merged runtime instead",
)
class TestAtherisRun:
    @pytest.mark.parametrize("target", TARGETS)
    def test_short_coverage_guided_run(self, seeds: Path, tmp_path: Path, target: str) -> None:
        finished = subprocess.run(
            [
                sys.executable,
                str(FUZZ / f"target_{target}.py"),
                "-runs=3000",
                "-seed=1",
                "-max_len=4096",
                f"-artifact_prefix={tmp_path}/",
                str(seeds / target),
            ],
            check=False,
            capture_output=True,
            text=True,
            cwd=FUZZ,
        )
        assert finished.returncode == 0, finished.stderr[-4000:]
        assert re.search(r"^Done \d+ runs", finished.stderr, flags=re.MULTILINE)
        assert list(tmp_path.iterdir()) == []
