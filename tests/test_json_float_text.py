"""The float text writer natively, against Dragonbox.

tests/native/float_text_check.cpp includes src/json/float_text.hpp on its own and compares the
text it writes for several million non-integral doubles with Dragonbox's shortest digits (ties
away from zero, that is to the larger digit string, trailing zeros removed): uniformly random
bit patterns over the accepted range, dyadic values whose exact decimal is one digit longer than
the shortest (the ties), short decimals and their neighbours, and the neighbours of powers of two
and ten and of the range's ends. It also checks the portable forms of the 128-bit product and of
the digit text against the ones this processor uses. Dragonbox is a test oracle only: where it is
not installed the check is skipped, and the exact Fraction reference (test_json_floats) still
runs.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from native_checks import COMPILER, REPO, compile_check, passed_checks, run_check

CHECK = REPO / "tests" / "native" / "float_text_check.cpp"
PROBE = """#if !__has_include(<dragonbox/dragonbox.h>)
#error no dragonbox
#endif
"""
CMAKE_PROBE = """cmake_minimum_required(VERSION 3.16)
project(dragonbox_probe LANGUAGES CXX)
find_package(dragonbox CONFIG QUIET)
if(dragonbox_FOUND)
  get_target_property(dirs dragonbox::dragonbox INTERFACE_INCLUDE_DIRECTORIES)
  message(STATUS "dragonbox include directories: ${dirs}")
endif()
"""


def _cmake() -> str | None:
    beside = Path(sys.executable).with_name("cmake")
    return str(beside) if beside.exists() else shutil.which("cmake")


def dragonbox_flags(scratch: Path) -> list[str] | None:
    """Include flags that make <dragonbox/dragonbox.h> visible: from Dragonbox's CMake package
    where CMake finds one, else none when the compiler's own include path has the header; None
    when it is nowhere."""
    cmake = _cmake()
    if cmake is not None:
        source = scratch / "cmake-probe"
        source.mkdir(exist_ok=True)
        (source / "CMakeLists.txt").write_text(CMAKE_PROBE)
        configured = subprocess.run(
            [cmake, "-S", str(source), "-B", str(source / "build")],
            check=False,
            capture_output=True,
            text=True,
            timeout=120,
        )
        for line in configured.stdout.splitlines():
            if "dragonbox include directories: " in line:
                dirs = line.split("dragonbox include directories: ", 1)[1].split(";")
                return [f"-I{d}" for d in dirs if d]
    probe = scratch / "probe.cpp"
    probe.write_text(PROBE)
    compiled = subprocess.run(
        [COMPILER, "-std=c++20", "-fsyntax-only", str(probe)],
        check=False,
        capture_output=True,
        timeout=120,
    )
    return [] if compiled.returncode == 0 else None


def test_writer_matches_dragonbox(tmp_path_factory):
    if COMPILER is None:
        pytest.skip("no C++ compiler")
    scratch = tmp_path_factory.mktemp("dragonbox")
    flags = dragonbox_flags(scratch)
    if flags is None:
        pytest.skip(
            "Dragonbox is not installed (neither its CMake package nor <dragonbox/dragonbox.h>"
            " on the compiler's include path); `make test` installs libdragonbox-dev"
        )
    binary = scratch / "float_text_check"
    compile_check([CHECK], binary, [*flags, "-O2", "-pthread"])
    completed = run_check(binary)
    assert passed_checks(completed, "float text") > 5_000_000
    output = completed.stdout.decode()
    ties = int(output.split(" of them ties")[0].split()[-1])
    assert ties > 10_000, output
