"""Calls that the stub must flag: mypy reports each line marked "error: CODE" with that code."""

from quoril_accel import json_dumps, multipart_sections

count: int = json_dumps([1])  # error: assignment
multipart_sections("text", b"--b")  # error: arg-type
multipart_sections(b"body", "--b")  # error: arg-type
multipart_sections(b"body")  # error: call-arg
json_dumps(1, indent=2)  # error: call-arg
pairs: list[tuple[str, str]] = multipart_sections(b"", b"--b")  # error: assignment
