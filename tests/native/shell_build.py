"""Builds and loads the test-only extension _quoril_shell_probe (tests/native/shell_probe.cpp
compiled together with the module's sources; its CMake target is in tests/native/CMakeLists.txt),
once per test session.

When QUORIL_UNDER_SANITIZER=1 (set by scripts/sanitize.sh) the probe is compiled with the same
sanitizers as the module under test.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path
from types import ModuleType

from native_checks import build_target

MODULE_NAME = "_quoril_shell_probe"


def build_probe() -> Path:
    """Path of the built probe. Raises FileNotFoundError when a build tool is missing and
    RuntimeError with the build's output when it fails."""
    return build_target(MODULE_NAME)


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
