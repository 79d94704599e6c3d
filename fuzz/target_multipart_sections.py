"""Fuzz target for quoril_accel.multipart_sections against the pure-Python reference splitter.

Run through scripts/fuzz.sh, which builds an instrumented module; directly:
    python fuzz/target_multipart_sections.py [libFuzzer options] [corpus directory ...]
"""

import enum  # noqa: F401 - the standard library is imported before instrumenting
import json  # noqa: F401
import struct  # noqa: F401
import sys

import atheris

# Only the input builder is instrumented: native coverage comes from the instrumented module,
# and instrumenting the reference and the standard library would only slow every run down.
import fuzz_oracles  # noqa: F401 - imported first so that it stays uninstrumented

with atheris.instrument_imports():
    import fuzz_inputs  # noqa: F401

import fuzz_checks


def test_one_input(data: bytes) -> None:
    fuzz_checks.check_multipart_sections(data)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
