"""The note of the bytes-conversion error goes on that TypeError only.

When the interpreter cannot make the TypeError itself (its memory runs out), the exception it
gives back instead (a MemoryError, possibly the interpreter's shared last-resort instance) must
pass on unchanged: a note on it would show up on unrelated later errors too.

The allocation failures are injected with _testcapi.set_nomemory, which fails allocations in
every thread of the process; the calls therefore run in a child interpreter of their own, with
no other thread that could meet a failure meant for them.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

try:
    import _testcapi
except ImportError:  # interpreters built without the test module
    _testcapi = None

HAS_NOMEMORY = _testcapi is not None and hasattr(_testcapi, "set_nomemory")
NOTE = "while processing 'body'"
# The type names in the message have placeholders when their own allocations fail.
MESSAGE_END = "object is not an instance of '"

# For each n, multipart_sections("text", ...) while only the allocation after the first n
# fails: the type, text and notes of what it raised.
CHILD = textwrap.dedent(
    """
    import json, sys, _testcapi
    from quoril_accel import multipart_sections
    sys.unraisablehook = lambda unraisable: None
    outcomes = []
    for allocation in range(60):
        try:
            _testcapi.set_nomemory(allocation, allocation + 1)
            try:
                multipart_sections("text", b"--b")
            finally:
                _testcapi.remove_mem_hooks()
        except BaseException as error:
            outcomes.append(
                [type(error).__name__, str(error), list(getattr(error, "__notes__", []))]
            )
        else:
            outcomes.append(None)
    print(json.dumps(outcomes))
    """
)


@pytest.mark.skipif(not HAS_NOMEMORY, reason="_testcapi.set_nomemory is not in this interpreter")
class TestNoteUnderAllocationFailure:
    def test_only_the_type_error_carries_the_note(self):
        child = subprocess.run(
            [sys.executable, "-c", CHILD], capture_output=True, check=True, timeout=120
        )
        outcomes = json.loads(child.stdout)
        assert None not in outcomes, "a str body was accepted"
        kinds = {kind for kind, _, _ in outcomes}
        # The sweep reaches the making of the TypeError itself (a MemoryError comes back) and
        # gets past it (the TypeError with its note, once enough memory is left).
        assert "MemoryError" in kinds
        assert "TypeError" in kinds
        for kind, message, notes in outcomes:
            if kind == "TypeError":
                assert MESSAGE_END in message
                assert notes in ([], [NOTE])
            else:
                assert NOTE not in notes, (kind, message, notes)
        assert outcomes[-1] == ["TypeError", "'str' object is not an instance of 'bytes'", [NOTE]]
