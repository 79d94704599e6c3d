"""Pure-Python references for the two functions of quoril_accel, used as fuzzing oracles.

`reference_dumps` walks a value in the encoder's order and gives the exact text, or raises the
exception the accelerator must raise. `reference_sections` is a straightforward multipart splitter
built on `bytes.split`.
"""

from __future__ import annotations

import json
import math
import re
import sys
from fractions import Fraction
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from multipart_reference import reference_sections as _split_sections

UNSUPPORTED_TYPE = "unsupported type for the accelerator"
KEY_NOT_STR = "dict keys must be str for the accelerator"
INT_OUT_OF_RANGE = "int out of accelerator range"
FLOAT_OUT_OF_RANGE = "float outside accelerator range"
DEPTH_REFUSAL = "nesting too deep for the accelerator"


def _encoder_max_depth() -> int:
    """The encoder's kMaxDepth, read from its header: containers nested deeper (a list that
    contains itself included) are refused, so that the walk cannot exhaust the native stack."""
    header = Path(__file__).resolve().parent.parent / "src" / "json" / "encoder.hpp"
    match = re.search(r"constexpr unsigned kMaxDepth = (\d+);", header.read_text(encoding="utf-8"))
    if match is None:
        raise LookupError(f"kMaxDepth not found in {header}")
    return int(match.group(1))


MAX_DEPTH = _encoder_max_depth()
EMPTY_DELIMITER = "empty multipart delimiter"

_INT_MIN = -(2**63)
_INT_MAX = 2**63 - 1
_FLOAT_LOWER = 0.0001  # the double nearest 0.0001, which repr writes as 0.0001
_FLOAT_UPPER = 1e16

# The reference recurses once per nesting level, up to MAX_DEPTH levels.
if sys.getrecursionlimit() < 4 * MAX_DEPTH:
    sys.setrecursionlimit(4 * MAX_DEPTH)


class Refusal(TypeError):
    """What the accelerator refuses: it must raise TypeError with exactly this message."""


def float_text(number: float) -> str:
    """repr(number), except that a tie between two shortest digit strings takes the larger."""
    text = repr(number)
    magnitude = abs(number)
    if magnitude == int(magnitude):
        return text
    body = text.lstrip("-")
    # Non-integral and in range: repr writes "int.frac" with the frac's last digit last.
    decimals = len(body) - body.index(".") - 1
    unit = Fraction(1, 10**decimals)
    written = Fraction(body)
    exact = Fraction(magnitude)
    larger = written + unit
    if (
        larger - exact == exact - written
        and float(larger) == magnitude
        and _decimal_digits(larger, decimals) is not None
    ):
        return text[: len(text) - len(body)] + _decimal_digits(larger, decimals)
    return text


def _decimal_digits(value: Fraction, decimals: int) -> str | None:
    """`value` written with exactly `decimals` decimals, if that is its shortest form."""
    scaled = value * 10**decimals
    if scaled.denominator != 1 or scaled.numerator % 10 == 0:
        return None  # a carry shortened the digits: not a tie of the shortest length
    digits = str(scaled.numerator).rjust(decimals + 1, "0")
    return digits[:-decimals] + "." + digits[-decimals:]


def _str_text(text: str) -> str:
    plain = str.__str__(text)
    plain.encode("utf-8")  # a lone surrogate raises the interpreter's own UnicodeEncodeError
    return json.dumps(plain, ensure_ascii=False)


def _float_accepted(number: float) -> bool:
    if not math.isfinite(number):
        return False
    magnitude = abs(number)
    return magnitude < _FLOAT_UPPER and (magnitude == 0.0 or magnitude >= _FLOAT_LOWER)


def reference_dumps(value: object) -> str:
    """The exact text of json_dumps(value), or the exception it must raise."""
    parts: list[str] = []
    _walk(value, 0, parts)
    return "".join(parts)


def _walk(value: object, depth: int, parts: list[str]) -> None:
    kind = type(value)
    if value is None:
        parts.append("null")
    elif kind is bool:
        parts.append("true" if value else "false")
    elif isinstance(value, str):
        parts.append(_str_text(value))
    elif isinstance(value, int):
        number = int.__int__(value)
        if not _INT_MIN <= number <= _INT_MAX:
            raise Refusal(INT_OUT_OF_RANGE)
        parts.append(str(number))
    elif isinstance(value, float):
        number = float.__float__(value)
        if not _float_accepted(number):
            raise Refusal(FLOAT_OUT_OF_RANGE)
        parts.append(float_text(number))
    elif isinstance(value, (list, tuple)):
        if depth >= MAX_DEPTH:
            raise Refusal(DEPTH_REFUSAL)
        items = list.__iter__(value) if isinstance(value, list) else tuple.__iter__(value)
        parts.append("[")
        for index, item in enumerate(items):
            if index:
                parts.append(",")
            _walk(item, depth + 1, parts)
        parts.append("]")
    elif isinstance(value, dict):
        if depth >= MAX_DEPTH:
            raise Refusal(DEPTH_REFUSAL)
        parts.append("{")
        for index, (key, item) in enumerate(dict.items(value)):
            if not isinstance(key, str):
                raise Refusal(KEY_NOT_STR)
            if index:
                parts.append(",")
            parts.append(_str_text(key))
            parts.append(":")
            _walk(item, depth + 1, parts)
        parts.append("}")
    else:
        raise Refusal(UNSUPPORTED_TYPE)


def reference_sections(body: bytes, delimiter: bytes) -> list[tuple[bytes, bytes]]:
    """The (head, payload) pairs of every section after a delimiter, up to the closing marker:
    the tests' reference splitter, with its refusal of an empty delimiter as a Refusal."""
    if not delimiter:
        raise Refusal(EMPTY_DELIMITER)
    return _split_sections(body, delimiter)
