"""What both fuzz target scripts run: atheris set up around one of the checks in fuzz_checks."""

import enum  # noqa: F401 - the standard library is imported before instrumenting
import json  # noqa: F401
import struct  # noqa: F401
import sys

import atheris

# Only the input builder is instrumented: native coverage comes from the instrumented module,
# and instrumenting the references and the standard library would only slow every run down.
import fuzz_oracles  # noqa: F401 - imported first so that it stays uninstrumented

with atheris.instrument_imports():
    import fuzz_inputs  # noqa: F401

import fuzz_checks


def main(check_name: str) -> None:
    """Fuzzes fuzz_checks.<check_name> with the libFuzzer options and corpora of sys.argv."""
    atheris.Setup(sys.argv, getattr(fuzz_checks, check_name))
    atheris.Fuzz()
