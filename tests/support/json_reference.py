"""The reference for json_dumps: a walker in the encoder's order that gives the exact text or
raises what json_dumps must raise, and the standard library's compact text it is checked
against."""

from __future__ import annotations

import json
import math
import sys

from support.float_reference import fast_float_text
from support.limits import MAX_DEPTH
from support.messages import (
    DEPTH_REFUSAL,
    FLOAT_OUT_OF_RANGE,
    INT_OUT_OF_RANGE,
    KEY_NOT_STR,
    UNSUPPORTED_TYPE,
    Refusal,
)

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
FLOAT_LOWER = 0.0001  # the double nearest 0.0001, which repr writes as 0.0001
FLOAT_UPPER = 1e16

# The walker recurses once per nesting level, up to MAX_DEPTH levels.
if sys.getrecursionlimit() < 4 * MAX_DEPTH:
    sys.setrecursionlimit(4 * MAX_DEPTH)


def stdlib_dumps(value: object) -> str:
    """The standard library's text with the options json_dumps matches."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def float_accepted(number: float) -> bool:
    """Whether json_dumps writes the double rather than refusing it."""
    if not math.isfinite(number):
        return False
    magnitude = abs(number)
    return magnitude < FLOAT_UPPER and (magnitude == 0.0 or magnitude >= FLOAT_LOWER)


def _str_text(text: str) -> str:
    plain = str.__str__(text)
    plain.encode("utf-8")  # a lone surrogate raises the interpreter's own UnicodeEncodeError
    return stdlib_dumps(plain)


def reference_dumps(value: object, float_text=fast_float_text) -> str:
    """The exact text of json_dumps(value), with `float_text` writing each accepted float (the
    standard library's text with `repr`). Subclasses are read through their built-in storage.
    Raises Refusal with the message of the first refusal in walk order, or the interpreter's
    UnicodeEncodeError for a str holding a lone surrogate."""
    parts: list[str] = []
    _walk(value, 0, parts, float_text)
    return "".join(parts)


def reference_refusal(value: object) -> str | None:
    """The message of the first refusal in walk order, or None when json_dumps accepts `value`."""
    try:
        reference_dumps(value, repr)
    except Refusal as refusal:
        return str(refusal)
    return None


def _walk(value: object, depth: int, parts: list[str], float_text) -> None:
    kind = type(value)
    if value is None:
        parts.append("null")
    elif kind is bool:
        parts.append("true" if value else "false")
    elif isinstance(value, str):
        parts.append(_str_text(value))
    elif isinstance(value, int):
        number = int.__int__(value)
        if not INT64_MIN <= number <= INT64_MAX:
            raise Refusal(INT_OUT_OF_RANGE)
        parts.append(str(number))
    elif isinstance(value, float):
        number = float.__float__(value)
        if not float_accepted(number):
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
            _walk(item, depth + 1, parts, float_text)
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
            _walk(item, depth + 1, parts, float_text)
        parts.append("}")
    else:
        raise Refusal(UNSUPPORTED_TYPE)
