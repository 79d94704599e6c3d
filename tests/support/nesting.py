"""Nested containers for the depth tests, and the JSON text json.dumps gives them."""

from __future__ import annotations

# The kinds of "mixed", from the innermost out, repeated.
MIXED_ORDER = ("list", "dict", "tuple")


def _kind_at(kind: str, level: int) -> str:
    return MIXED_ORDER[level % 3] if kind == "mixed" else kind


def nested(kind: str, depth: int, inner: object = None) -> object:
    """`depth` containers of `kind` ("list", "tuple", "dict" under key "k", or "mixed": list,
    dict, tuple, list, ... from the innermost out), each holding the next; the innermost holds
    `inner`, or nothing when `inner` is None."""
    value = inner
    for level in range(depth):
        match _kind_at(kind, level):
            case "list":
                value = [] if value is None else [value]
            case "tuple":
                value = () if value is None else (value,)
            case _:
                value = {} if value is None else {"k": value}
    return value


def nested_text(kind: str, depth: int, inner: str = "") -> str:
    """The compact JSON text of nested(kind, depth, x), where `inner` is the text of x ("" for
    None)."""
    text = inner
    for level in range(depth):
        if _kind_at(kind, level) == "dict":
            text = '{"k":' + text + "}" if text else "{}"
        else:
            text = "[" + text + "]"
    return text
