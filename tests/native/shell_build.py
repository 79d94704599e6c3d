"""Builds and loads the test-only extension _quoril_shell_probe (tests/native/shell_probe.cpp
compiled together with the module's sources), once per test session.

When QUORIL_UNDER_SANITIZER=1 (set by scripts/sanitize.sh) the probe is compiled with the same
sanitizers as the module under test.
"""

from __future__ import annotations

import atexit
import glob
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import ModuleType

REPO = Path(__file__).resolve().parents[2]
PROBE_SOURCE = Path(__file__).resolve().parent / "shell_probe.cpp"
MODULE_NAME = "_quoril_shell_probe"

_built: dict[str, Path | str] = {}


def _compiler() -> str | None:
    return os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


def _flags() -> list[str]:
    dragonbox = sorted(glob.glob("/usr/include/dragonbox-*"))
    flags = [
        "-std=c++20",
        "-fPIC",
        "-O1",
        "-g",
        "-Wall",
        "-Wextra",
        "-DPy_LIMITED_API=0x030C0000",
        f"-I{REPO / 'src'}",
        f"-I{sysconfig.get_paths()['include']}",
        *(f"-I{path}" for path in dragonbox[-1:]),
    ]
    if os.environ.get("QUORIL_UNDER_SANITIZER") == "1":
        flags += [
            "-fsanitize=address,undefined",
            "-fno-sanitize-recover=undefined",
            "-fno-omit-frame-pointer",
        ]
    return flags


def build_probe() -> Path:
    """Path of the built probe; raises RuntimeError with the compiler output if it fails.

    The result (or the failure) is kept for the rest of the process."""
    if "path" in _built:
        return Path(_built["path"])
    if "error" in _built:
        raise RuntimeError(_built["error"])
    compiler = _compiler()
    if compiler is None:
        raise FileNotFoundError("no C++ compiler")
    if not sorted(glob.glob("/usr/include/dragonbox-*")):
        raise FileNotFoundError("dragonbox headers not installed")
    output = Path(tempfile.mkdtemp(prefix="quoril-shell-probe-"))
    atexit.register(shutil.rmtree, output, True)
    sources = sorted((REPO / "src").rglob("*.cpp")) + [PROBE_SOURCE]
    flags = _flags()
    # The compiler runs without the sanitizer runtimes that scripts/sanitize.sh preloads.
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}

    def compile_one(source: Path) -> subprocess.CompletedProcess[str]:
        target = output / (source.relative_to(REPO).as_posix().replace("/", "_") + ".o")
        return subprocess.run(
            [compiler, *flags, "-c", str(source), "-o", str(target)],
            check=False,
            capture_output=True,
            text=True,
            env=environment,
        )

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = list(pool.map(compile_one, sources))
    objects = sorted(str(path) for path in output.glob("*.o"))
    failed = [result for result in results if result.returncode != 0]
    if not failed:
        link = [compiler, "-shared", *flags, *objects, "-o", str(output / f"{MODULE_NAME}.abi3.so")]
        failed = [
            result
            for result in [
                subprocess.run(link, check=False, capture_output=True, text=True, env=environment)
            ]
            if result.returncode != 0
        ]
    if failed:
        _built["error"] = "\n".join(result.stderr for result in failed)
        raise RuntimeError(_built["error"])
    _built["path"] = output / f"{MODULE_NAME}.abi3.so"
    return Path(_built["path"])


def load_probe(path: Path) -> ModuleType:
    """Imports the probe from `path` (once per process)."""
    if MODULE_NAME in sys.modules:
        return sys.modules[MODULE_NAME]
    spec = importlib.util.spec_from_file_location(MODULE_NAME, path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[MODULE_NAME] = module
    return module
