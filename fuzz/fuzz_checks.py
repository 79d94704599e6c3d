"""One fuzz input checked against its oracle: the checks both fuzz targets and the CI smoke test run.

A mismatch raises AssertionError (the fuzzer saves the input); the accelerator's internal-failure
exception, which derives from BaseException only, passes through and is reported the same way.
"""

from __future__ import annotations

from fuzz_inputs import json_dumps_argument, multipart_arguments
from fuzz_oracles import Refusal, reference_dumps, reference_sections

import quoril_accel


class BytesSub(bytes):
    pass


def _expected(oracle, *args):
    """(result, None) or (None, (exception type, str(exception))) of the oracle."""
    try:
        return oracle(*args), None
    except Refusal as refusal:
        return None, (TypeError, str(refusal))
    except UnicodeEncodeError as error:
        return None, (UnicodeEncodeError, str(error))


def _compare(function, expected, expected_error, *args):
    try:
        actual = function(*args)
    except Exception as error:
        if expected_error is None:
            raise AssertionError(f"raised {error!r}, expected {expected!r}") from error
        kind, text = expected_error
        if type(error) is not kind or str(error) != text:
            raise AssertionError(f"raised {error!r}, expected {kind.__name__}({text!r})") from error
        if kind is TypeError and error.args != (text,):
            raise AssertionError(f"args {error.args!r}, expected {(text,)!r}") from error
        return None
    if expected_error is not None:
        kind, text = expected_error
        raise AssertionError(f"returned {actual!r}, expected {kind.__name__}({text!r})")
    if actual != expected:
        raise AssertionError(f"returned {actual!r}, expected {expected!r}")
    return actual


def check_json_dumps(data: bytes) -> None:
    value = json_dumps_argument(data)
    expected, expected_error = _expected(reference_dumps, value)
    actual = _compare(quoril_accel.json_dumps, expected, expected_error, value)
    if actual is not None and type(actual) is not str:
        raise AssertionError(f"result of type {type(actual)!r}")


def check_multipart_sections(data: bytes) -> None:
    body, delimiter = multipart_arguments(data)
    if len(data) % 5 == 0:
        body, delimiter = BytesSub(body), BytesSub(delimiter)
    expected, expected_error = _expected(reference_sections, body, delimiter)
    actual = _compare(quoril_accel.multipart_sections, expected, expected_error, body, delimiter)
    if actual is None:
        return
    if type(actual) is not list:
        raise AssertionError(f"result of type {type(actual)!r}")
    for pair in actual:
        if (
            type(pair) is not tuple
            or len(pair) != 2
            or any(type(part) is not bytes for part in pair)
        ):
            raise AssertionError(f"item {pair!r} is not a pair of exact bytes")
