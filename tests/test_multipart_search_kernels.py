"""The substring search kernels compared with each other, natively.

The module has no switch to force a kernel, so tests/native/search_kernels_check.cpp is built with
src/multipart/search.cpp on its own and runs every kernel this processor has (scalar, memchr, the
block kernel for SSE2, AVX2, AVX-512 or NEON and for the portable blocks), each forced in turn,
the whole-haystack scans built on them (all occurrences in one pass, with the meter's bound
checked and the hand-over to the two-way fallback), the two-way matcher with each kind's sifter and a naive search over
the same generated and hostile inputs, with a sanitizer when the compiler has one. (The
blank-line kernels have their own check, tests/test_multipart_blank_line.py.) Under an emulator the check runs a smaller sweep (QUORIL_CHECK_SWEEP=small), checked here
too.
"""

from __future__ import annotations

import platform
import re

import pytest
from native_checks import build_or_skip, passed_checks, run_check
from support.processor import processor_flags


@pytest.fixture(scope="module")
def check_run():
    binary = build_or_skip("search_kernels_check")
    return run_check(binary)


class TestSearchKernels:
    def test_all_kernels_agree(self, check_run):
        assert passed_checks(check_run, "search kernels") > 1_000_000
        output = check_run.stdout.decode()
        assert "sweep: full" in output
        assert "kernel portable-blocks: available" in output

    def test_small_sweep_still_reaches_every_path(self):
        """The emulated runs' sweep: every family of inputs, and the hostile ones still make
        scans change probes and hand over to the two-way matcher, which computes its
        factorisation."""
        completed = run_check(
            build_or_skip("search_kernels_check"), env={"QUORIL_CHECK_SWEEP": "small"}
        )
        output = completed.stdout.decode()
        assert "sweep: small" in output
        assert passed_checks(completed, "search kernels") > 100_000
        counts = re.search(
            r"full scans finished by two-way: (\d+) \(on harmless inputs: 0\)\n"
            r"two-way matchers that computed their factorisation: (\d+)",
            output,
        )
        assert counts is not None, output
        assert all(int(count) > 0 for count in counts.groups())
        assert re.search(r"full scans that changed their probes: [1-9]", output), output

    def test_hostile_inputs_reach_the_linear_fallback(self, check_run):
        """Hostile inputs hand scans over to the two-way matcher (and harmless ones never do),
        and its windows run both before and after it computes its factorisation."""
        match = re.search(
            r"full scans finished by two-way: (\d+) \(on harmless inputs: (\d+)\)\n"
            r"two-way matchers that computed their factorisation: (\d+)",
            check_run.stdout.decode(),
        )
        assert match is not None
        assert int(match.group(1)) > 0
        assert match.group(2) == "0"
        assert int(match.group(3)) > 0

    def test_meter_keeps_its_bound(self, check_run):
        """The check fails any scan whose meter passed the line search.hpp states."""
        assert "meter past its line" not in check_run.stdout.decode()
        assert check_run.returncode == 0

    @pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x86-64 kernels")
    def test_x86_kernels_ran(self, check_run):
        flags = processor_flags()
        if not flags:
            pytest.skip("needs /proc/cpuinfo (Linux only) for the processor's flags")
        completed = check_run
        output = completed.stdout.decode()
        assert "kernel sse2: available" in output
        assert "kernel neon: not available" in output
        has_avx2 = "avx2" in flags
        has_avx512 = {"avx512f", "avx512bw", "avx512vl"} <= flags
        assert ("kernel avx2: available" in output) == has_avx2
        assert ("kernel avx512: available" in output) == has_avx512
        best = "avx512" if has_avx512 else "avx2" if has_avx2 else "sse2"
        assert f"best kernel: {best}" in output


class TestPortableOnlyBuild:
    """The search compiled with the portable kernels only, as on a machine without SSE2 or
    NEON: the scalar and memchr kernels, the block kernel and sifter over the portable blocks
    and the portable word sifter meet the same checks."""

    def test_portable_kernels_agree(self):
        binary = build_or_skip("search_kernels_check_portable")
        completed = run_check(binary)
        output = completed.stdout.decode()
        assert passed_checks(completed, "search kernels") > 1_000_000
        assert "kernel sse2: not available" in output
        assert "kernel portable-blocks: available" in output
        assert "best kernel: memchr" in output
