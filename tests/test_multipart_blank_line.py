"""The blank-line kernels (src/multipart/blank_line.cpp) compared with a naive search, natively.

tests/native/blank_line_check.cpp runs the kernel of every instruction set this processor has,
each in turn, over texts read to their exact end (under a sanitizer where the compiler has one)
or followed by readable bytes that hold blank lines of their own, which must never be found.
"""

from __future__ import annotations

import platform

import pytest
from native_checks import build_or_skip, passed_checks, run_check


@pytest.fixture(scope="module")
def check_run():
    return run_check(build_or_skip("blank_line_check"))


def test_every_kernel_agrees_with_the_naive_search(check_run):
    assert passed_checks(check_run, "blank-line kernels") > 100_000
    assert "blank-line kernel portable: available" in check_run.stdout.decode()


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x86-64 kernels")
def test_x86_kernels_ran(check_run):
    output = check_run.stdout.decode()
    assert "blank-line kernel sse2: available" in output
    assert "blank-line kernel neon: not available" in output


def test_portable_only_build_agrees():
    completed = run_check(build_or_skip("blank_line_check_portable"))
    output = completed.stdout.decode()
    assert passed_checks(completed, "blank-line kernels") > 50_000
    assert "blank-line kernel sse2: not available" in output
    assert "best: portable" in output
