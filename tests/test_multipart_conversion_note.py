"""The note of the bytes-conversion error goes on that TypeError only.

When the interpreter cannot make the TypeError itself (its memory runs out), the exception it
gives back instead (a MemoryError, possibly the interpreter's shared last-resort instance) must
pass on unchanged: a note on it would show up on unrelated later errors too.
"""

from __future__ import annotations

import sys

import pytest

from quoril_accel import multipart_sections

try:
    import _testcapi
except ImportError:  # interpreters built without the test module
    _testcapi = None

HAS_NOMEMORY = _testcapi is not None and hasattr(_testcapi, "set_nomemory")
NOTE = "while processing 'body'"
# The type names in the message have placeholders when their own allocations fail.
MESSAGE_END = "object is not an instance of '"


def call_failing_at(allocation: int) -> BaseException:
    """Calls multipart_sections with a str body while one interpreter allocation, the one after
    the first `allocation`, fails, and gives back what it raised."""
    try:
        _testcapi.set_nomemory(allocation, allocation + 1)
        try:
            multipart_sections("text", b"--b")
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as error:  # noqa: BLE001 - every outcome is examined below
        return error
    raise AssertionError("a str body was accepted")


@pytest.mark.skipif(not HAS_NOMEMORY, reason="_testcapi.set_nomemory is not in this interpreter")
class TestNoteUnderAllocationFailure:
    def test_only_the_type_error_carries_the_note(self, monkeypatch):
        # Errors that cannot be raised meanwhile go to the unraisable hook; keep them quiet.
        unraisable = []
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
        outcomes = [call_failing_at(allocation) for allocation in range(60)]
        kinds = {type(outcome) for outcome in outcomes}
        # The sweep reaches the making of the TypeError itself (a MemoryError comes back) and
        # gets past it (the TypeError with its note, once enough memory is left).
        assert MemoryError in kinds
        assert TypeError in kinds
        for outcome in outcomes:
            notes = getattr(outcome, "__notes__", [])
            if type(outcome) is TypeError:
                assert MESSAGE_END in str(outcome)
                assert notes in ([], [NOTE])
            else:
                assert NOTE not in notes, repr(outcome)
        assert outcomes[-1].__notes__ == [NOTE]
        assert str(outcomes[-1]) == "'str' object is not an instance of 'bytes'"
