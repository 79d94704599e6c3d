"""How a caller uses quoril_accel, type-checked with mypy --strict against the installed stub."""

from __future__ import annotations

import json

import quoril_accel
from quoril_accel import json_dumps, multipart_sections


def encode(value: dict[str, list[int | float | None]]) -> str:
    try:
        return json_dumps(value)
    except TypeError:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def field_heads(body: bytes, boundary: str) -> list[bytes]:
    sections: list[tuple[bytes, bytes]] = multipart_sections(body, b"--" + boundary.encode())
    return [head for head, _payload in sections]


def payload_sizes(body: bytes) -> dict[bytes, int]:
    return {head: len(payload) for head, payload in multipart_sections(body=body, delimiter=b"--b")}


exported: list[str] = quoril_accel.__all__
text: str = encode({"a": [1, 2.5, None]})
heads = field_heads(b"--x\r\nh\r\n\r\np\r\n--x--", "x")
