"""A small pure-Python multipart section splitter, the oracle for tests and benchmarks.

Written from the splitter's definition: split the body at every occurrence of the delimiter,
drop the piece before the first one, then for each section in turn stop at a closing ``--``
marker, drop one leading CRLF, split head from payload at the first blank line (skipping
sections without one) and drop one trailing CRLF from the payload.
"""

from __future__ import annotations

from support.messages import EMPTY_DELIMITER, Refusal

BLANK_LINE = b"\r\n\r\n"
CRLF = b"\r\n"


def reference_sections(body: bytes, delimiter: bytes) -> list[tuple[bytes, bytes]]:
    """The (head, payload) pairs of every section after a delimiter, up to the closing marker;
    Refusal (a TypeError) for an empty delimiter."""
    if not delimiter:
        raise Refusal(EMPTY_DELIMITER)
    pairs = []
    for section in bytes(body).split(bytes(delimiter))[1:]:
        if section.startswith(b"--"):
            break
        if section.startswith(CRLF):
            section = section[2:]
        if len(section) < 4:
            continue
        separator = section.find(BLANK_LINE)
        if separator < 0:
            continue
        head = section[:separator]
        payload = section[separator + 4 :]
        if payload.endswith(CRLF):
            payload = payload[:-2]
        pairs.append((head, payload))
    return pairs
