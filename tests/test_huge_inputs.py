"""Huge inputs: bodies of hundreds of MiB, a str of 100 million characters, a dict of a million
keys. Each call gives the right answer or refuses with a clear TypeError, and the process
survives. Also the peak memory of json_dumps relative to its output. (Deep nesting and cycles:
test_json_depth.py.)

The biggest cases take a few hundred MiB to about 1.5 GiB at a time and a few seconds each.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest
from support.json_reference import stdlib_dumps
from support.linux_only import needs_proc_self
from support.messages import UNSUPPORTED_TYPE

import quoril_accel

MiB = 1 << 20
UNDER_SANITIZER = os.environ.get("QUORIL_UNDER_SANITIZER") == "1"


class TestHugeMultipartBodies:
    delimiter = b"--huge-boundary"

    def test_500_mib_without_delimiter(self) -> None:
        body = b"\r\n\r\n-" * (100 * MiB)
        assert len(body) == 500 * MiB
        assert quoril_accel.multipart_sections(body, self.delimiter) == []

    def test_three_sections_of_100_mib(self) -> None:
        d = self.delimiter
        payloads = [bytes([65 + index]) * (100 * MiB) for index in range(3)]
        heads = [b'Content-Disposition: form-data; name="f%d"' % index for index in range(3)]
        body = (
            b"".join(
                d + b"\r\n" + head + b"\r\n\r\n" + payload + b"\r\n"
                for head, payload in zip(heads, payloads)
            )
            + d
            + b"--\r\n"
        )
        assert len(body) > 300 * MiB
        result = quoril_accel.multipart_sections(body, d)
        assert [head for head, _ in result] == heads
        assert [payload == expected for (_, payload), expected in zip(result, payloads)] == [
            True
        ] * 3

    def test_a_million_small_sections(self) -> None:
        d = b"--b"
        section = d + b"\r\nh\r\n\r\np\r\n"
        body = section * 1_000_000 + d + b"--"
        result = quoril_accel.multipart_sections(body, d)
        assert len(result) == 1_000_000
        assert set(result) == {(b"h", b"p")}

    def test_delimiter_of_every_other_byte(self) -> None:
        # 32 Mi occurrences: every section is empty, so none gives a pair.
        assert quoril_accel.multipart_sections(b"-" * (32 * MiB), b"-") == []


class TestHugeJsonValues:
    def test_ascii_str_of_100_million_characters(self) -> None:
        text = "a" * 100_000_000
        result = quoril_accel.json_dumps(text)
        assert len(result) == 100_000_002
        assert result == '"' + text + '"'

    def test_str_of_100_million_characters_with_escapes_and_non_ascii(self) -> None:
        text = '\u00e9\n\u20ac"' * 25_000_000
        assert quoril_accel.json_dumps(text) == stdlib_dumps(text)

    def test_dict_with_a_million_keys(self) -> None:
        mapping = {f"key{index}": index for index in range(1_000_000)}
        assert quoril_accel.json_dumps(mapping) == stdlib_dumps(mapping)

    def test_list_of_ten_million_mixed_scalars(self) -> None:
        values = [None, True, 12345, -0.5, "s", 2.5e-4] * 1_666_667
        assert quoril_accel.json_dumps(values) == stdlib_dumps(values)

    def test_output_of_300_mib(self) -> None:
        values = ["x" * 1000] * (300 * 1024)
        result = quoril_accel.json_dumps(values)
        assert len(result) == 300 * 1024 * 1003 + 1
        assert result == stdlib_dumps(values)

    def test_huge_refused_value_leaves_nothing_behind(self) -> None:
        values = list(range(5_000_000)) + [{1, 2}]
        with pytest.raises(TypeError) as caught:
            quoril_accel.json_dumps(values)
        assert caught.value.args == (UNSUPPORTED_TYPE,)


# Measures, in a fresh interpreter, how far the resident set rises above its size before the
# call while json_dumps (or json.dumps) makes one big output; prints output size and rise. The
# kernel's high-water mark (VmHWM) is reset just before the call through /proc/self/clear_refs.
MEMORY_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import quoril_accel

    def status(field):
        with open("/proc/self/status") as lines:
            for line in lines:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise LookupError(field)

    kind, spread = sys.argv[1], sys.argv[2]
    row = {"id": 123456789, "name": "\u00e9l\u00e8ve", "tags": ["a", "b", "c"], "score": 0.25,
           "text": "lorem ipsum dolor sit amet " * 4, "ok": True, "none": None}
    if spread == "sparse":  # non-ASCII in one row of 10,000 only
        value = [dict(row, id=index, name="eleve" if index % 10_000 else "\u00e9l\u00e8ve")
                 for index in range(600_000)]
    else:
        value = [dict(row, id=index) for index in range(600_000)]
    if kind == "json_dumps":
        encode = quoril_accel.json_dumps
    else:
        encode = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    result = encode(value)
    rise = status("VmHWM") - before
    print(len(result.encode()), rise)
    """
)


def measure(kind: str, spread: str) -> tuple[int, int]:
    finished = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT, kind, spread],
        capture_output=True,
        text=True,
        check=True,
    )
    output_bytes, growth = map(int, finished.stdout.split())
    return output_bytes, growth


@pytest.mark.skipif(
    UNDER_SANITIZER,
    reason="ASan's shadow memory and quarantine change the resident size of every allocation",
)
@needs_proc_self(read=("status",), write=("clear_refs",))
class TestPeakMemory:
    @pytest.mark.parametrize("spread", ["dense", "sparse"])
    def test_peak_memory_of_a_large_payload(self, spread: str) -> None:
        output_bytes, growth = measure("json_dumps", spread)
        reference_bytes, reference_growth = measure("json.dumps", spread)
        assert output_bytes == reference_bytes > 100 * MiB
        ratio = growth / output_bytes
        print(
            f"\n{spread} non-ASCII: json_dumps: output {output_bytes / MiB:.0f} MiB, peak growth "
            f"{growth / MiB:.0f} MiB = {ratio:.2f} x output; json.dumps: "
            f"{reference_growth / MiB:.0f} MiB = {reference_growth / output_bytes:.2f} x output"
        )
        # The output buffer at most doubles past the text, and the result str is one more copy
        # (text decoded in pieces: the pieces and the joined str, the buffer already gone).
        assert ratio < 3.5
