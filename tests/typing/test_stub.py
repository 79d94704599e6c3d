"""The type stub quoril_accel.pyi as installed beside the module: an example of use passes
mypy --strict, and misuses are reported. Skipped when mypy is not installed.
"""

from __future__ import annotations

import importlib.util
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import quoril_accel

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE / "example_use.py"
MISUSE = HERE / "misuse.py"

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="mypy not installed"
)


def installed_stub() -> Path:
    return Path(quoril_accel.__file__).with_name("quoril_accel.pyi")


def run_mypy(tmp_path: Path, *files: Path, stub_dir: Path | None) -> list[tuple[str, int, str]]:
    """(file name, line, error code) of every error mypy --strict reports."""
    command = [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--no-error-summary",
        "--show-error-codes",
        f"--cache-dir={tmp_path / 'cache'}",
        *map(str, files),
    ]
    environment = {"PATH": "/usr/bin:/bin"}
    if stub_dir is not None:
        environment["MYPYPATH"] = str(stub_dir)
    finished = subprocess.run(
        command, check=False, capture_output=True, text=True, cwd=tmp_path, env=environment
    )
    assert finished.returncode in (0, 1), finished.stderr
    errors = []
    for line in finished.stdout.splitlines():
        match = re.fullmatch(r"(.+?):(\d+): error: .*\[([a-z-]+)\]", line)
        if match is not None:
            errors.append((Path(match.group(1)).name, int(match.group(2)), match.group(3)))
    return errors


def expected_misuse_errors() -> list[tuple[str, int, str]]:
    lines = MISUSE.read_text(encoding="utf-8").splitlines()
    return [
        (MISUSE.name, number, line.rsplit("# error: ", 1)[1])
        for number, line in enumerate(lines, start=1)
        if "# error: " in line
    ]


@pytest.fixture
def stub_dir(tmp_path: Path) -> Path:
    """A directory holding only the installed stub, for MYPYPATH."""
    assert installed_stub().is_file(), "quoril_accel.pyi is not installed beside the module"
    directory = tmp_path / "stubs"
    directory.mkdir()
    shutil.copy(installed_stub(), directory / "quoril_accel.pyi")
    return directory


class TestStub:
    def test_example_passes_strict_checking(self, tmp_path: Path, stub_dir: Path) -> None:
        assert run_mypy(tmp_path, EXAMPLE, stub_dir=stub_dir) == []

    def test_misuses_are_reported(self, tmp_path: Path, stub_dir: Path) -> None:
        expected = expected_misuse_errors()
        assert len(expected) == 6
        assert run_mypy(tmp_path, MISUSE, stub_dir=stub_dir) == expected

    def test_stub_names_what_the_module_exports(self) -> None:
        text = installed_stub().read_text(encoding="utf-8")
        defined = re.findall(r"^def (\w+)\(", text, flags=re.MULTILINE)
        assert defined == quoril_accel.__all__

    def test_found_from_site_packages_without_help(self, tmp_path: Path) -> None:
        site = Path(sysconfig.get_paths()["purelib"])
        assert Path(quoril_accel.__file__).parent == site
        assert run_mypy(tmp_path, EXAMPLE, stub_dir=None) == []
