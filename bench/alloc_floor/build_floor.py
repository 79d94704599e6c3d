"""Builds and imports the allocation-floor extension (alloc_floor.c) for the benchmark.

The C compiler the interpreter was built with (or cc) compiles it on the fly into build/, next
to the checkout, against the interpreter's headers. Where that cannot be done, load() says why
instead of failing, and the benchmark reports the floor as unavailable.
"""

from __future__ import annotations

import importlib
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from types import ModuleType

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "alloc_floor.c"
BUILD = HERE.parent.parent / "build" / "bench-alloc-floor"


def compiler() -> list[str] | None:
    configured = shlex.split(sysconfig.get_config_var("CC") or "")
    for command in (configured, ["cc"], ["gcc"], ["clang"]):
        if command and shutil.which(command[0]):
            return command
    return None


def load(source: Path = SOURCE, name: str = "_alloc_floor") -> tuple[ModuleType | None, str]:
    """(module, "") when the extension `name` could be built from `source` and imported, else
    (None, reason). The JSON bench builds its int read floor (int_floor.c) the same way."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    target = BUILD / f"{name}{suffix}"
    try:
        if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
            command = compiler()
            if command is None:
                return None, "no C compiler"
            include = sysconfig.get_paths()["include"]
            if not (Path(include) / "Python.h").exists():
                return None, "no Python headers"
            BUILD.mkdir(parents=True, exist_ok=True)
            flags = ["-O2", "-shared", "-fPIC", f"-I{include}"]
            if sys.platform == "darwin":
                flags += ["-undefined", "dynamic_lookup"]
            built = subprocess.run(
                [*command, *flags, str(source), "-o", str(target)],
                capture_output=True,
                check=False,
                timeout=120,
            )
            if built.returncode != 0:
                return None, "build failed: " + built.stderr.decode(errors="replace")[:200]
        if str(BUILD) not in sys.path:
            sys.path.insert(0, str(BUILD))
        return importlib.import_module(name), ""
    except (OSError, ImportError, subprocess.SubprocessError, AttributeError) as error:
        return None, f"{type(error).__name__}: {error}"
