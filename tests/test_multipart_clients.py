"""multipart_sections on bodies made by real clients and on captured sample bodies."""

from __future__ import annotations

import base64
import hashlib
import http.server
import os
import re
import shutil
import subprocess
import threading
from pathlib import Path
from typing import ClassVar

import pytest
from support.multipart_reference import reference_sections
from support.paths import MULTIPART_SAMPLES

from quoril_accel import multipart_sections

SAMPLES = MULTIPART_SAMPLES

NAME = re.compile(rb'\bname="([^"]*)"')
BOUNDARY = re.compile(rb"boundary=(?:\"([^\"]+)\"|([^\s;]+))")


def delimiter_from_content_type(content_type: bytes | str) -> bytes:
    if isinstance(content_type, str):
        content_type = content_type.encode("latin-1")
    match = BOUNDARY.search(content_type)
    assert match is not None, content_type
    return b"--" + (match.group(1) or match.group(2))


def by_name(pairs) -> dict[bytes, bytes]:
    named = {}
    for head, payload in pairs:
        match = NAME.search(head)
        assert match is not None, head
        named[match.group(1)] = payload
    return named


def file_contents() -> dict[str, bytes]:
    rng = os.urandom
    return {
        "random": rng(200_000),
        "framing": b"\r\n--\r\n\r\n" + rng(5000) + b"\r\n\r\n--",
        "crlf-ends": b"\r\n" + rng(100) + b"\r\n",
        "empty": b"",
        "one-byte": b"\r",
    }


class TestUrllib3:
    def test_encode_multipart_formdata(self):
        urllib3 = pytest.importorskip("urllib3")
        files = file_contents()
        fields = [("text", "caf\u00e9 \r\n value"), ("number", "42")]
        fields += [(name, (f"{name}.bin", content)) for name, content in files.items()]
        body, content_type = urllib3.encode_multipart_formdata(fields)
        delimiter = delimiter_from_content_type(content_type)
        result = multipart_sections(body, delimiter)
        assert result == reference_sections(body, delimiter)
        named = by_name(result)
        assert named[b"text"] == "caf\u00e9 \r\n value".encode()
        assert named[b"number"] == b"42"
        for name, content in files.items():
            assert named[name.encode()] == content


class TestRequests:
    def test_prepared_request(self):
        requests = pytest.importorskip("requests")
        files = file_contents()
        prepared = requests.Request(
            "POST",
            "http://127.0.0.1:9/upload",
            data={"field": "value", "other": "x\r\ny"},
            files={name: (f"{name}.bin", content) for name, content in files.items()},
        ).prepare()
        delimiter = delimiter_from_content_type(prepared.headers["Content-Type"])
        result = multipart_sections(prepared.body, delimiter)
        assert result == reference_sections(prepared.body, delimiter)
        named = by_name(result)
        assert named[b"field"] == b"value"
        assert named[b"other"] == b"x\r\ny"
        for name, content in files.items():
            assert named[name.encode()] == content


class CapturingHandler(http.server.BaseHTTPRequestHandler):
    captured: ClassVar[list[tuple[str, bytes]]] = []

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        body = self.rfile.read(length)
        self.captured.append((self.headers["Content-Type"], body))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
class TestCurl:
    def test_form_upload_captured_on_loopback(self, tmp_path):
        files = file_contents()
        paths = {}
        for name, content in files.items():
            paths[name] = tmp_path / f"{name}.bin"
            paths[name].write_bytes(content)
        CapturingHandler.captured = []
        server = http.server.HTTPServer(("127.0.0.1", 0), CapturingHandler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/upload"
            command = ["curl", "-sS", "--noproxy", "*", "--max-time", "30", "-H", "Expect:"]
            command += ["-F", "greeting=hello world", "-F", "blank="]
            for name, path in paths.items():
                command += ["-F", f"{name}=@{path};type=application/octet-stream"]
            # curl runs without whatever the interpreter has preloaded (a sanitizer runtime).
            env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
            completed = subprocess.run(
                command + [url], check=False, capture_output=True, timeout=60, env=env
            )
        finally:
            server.shutdown()
            server.server_close()
            thread.join(timeout=10)
        assert completed.returncode == 0, completed.stderr.decode(errors="replace")
        assert len(CapturingHandler.captured) == 1
        content_type, body = CapturingHandler.captured[0]
        delimiter = delimiter_from_content_type(content_type)
        result = multipart_sections(body, delimiter)
        assert result == reference_sections(body, delimiter)
        named = by_name(result)
        assert named[b"greeting"] == b"hello world"
        assert named[b"blank"] == b""
        assert len(named) == len(result) == 2 + len(files)
        for name, content in files.items():
            assert named[name.encode()] == content


# ---- captured sample bodies, described by a MANIFEST.txt in each folder ----

ROW = re.compile(
    r"^(?P<file>\S+)(?: \([^|]*\))? \| (?P<size>\d+) \| (?P<sha>[0-9a-f]{16}) \| "
    r"<(?P<boundary>.*?)> \(.*?\) \| (?P<count>\d+) \| (?P<quirks>.*)$"
)


def manifest_rows():
    rows = []
    if not SAMPLES.is_dir():
        return rows
    for manifest in sorted(SAMPLES.glob("*/MANIFEST.txt")):
        for line in manifest.read_text(encoding="utf-8").splitlines():
            match = ROW.match(line)
            if match is None:
                continue
            label = f"{manifest.parent.name}/{line.split(' | ')[0]}"
            rows.append(pytest.param(manifest.parent, match.groupdict(), id=label))
    return rows


def sample_body(folder: Path, row: dict) -> bytes:
    raw = (folder / row["file"]).read_bytes()
    assert len(raw) == int(row["size"])
    assert hashlib.sha256(raw).hexdigest()[:16] == row["sha"]
    if "full HTTP request" in row["quirks"]:
        # The body starts after the first blank line; some captures end their lines in LF.
        raw = re.split(rb"\r?\n\r?\n", raw, maxsplit=1)[1]
    return raw


SAMPLE_ROWS = manifest_rows()


@pytest.mark.skipif(not SAMPLES.is_dir(), reason="no multipart samples beside the repository")
class TestSampleBodies:
    def test_samples_are_listed(self):
        assert len(SAMPLE_ROWS) >= 40

    @pytest.mark.parametrize(("folder", "row"), SAMPLE_ROWS)
    def test_manifest_row(self, folder, row):
        body = sample_body(folder, row)
        delimiter = b"--" + row["boundary"].encode("latin-1")
        result = multipart_sections(body, delimiter)
        assert result == reference_sections(body, delimiter)
        assert len(result) == int(row["count"])

    @pytest.mark.parametrize(
        "browser",
        [
            "firefox3-2png1txt",
            "firefox3-2pnglongtext",
            "ie6-2png1txt",
            "opera8-2png1txt",
            "webkit3-2png1txt",
        ],
    )
    def test_browser_uploads_give_the_files_back(self, browser):
        folder = SAMPLES / "werkzeug" / browser
        if not folder.is_dir():
            pytest.skip(f"{browser} is not among the samples")
        body = (folder / "request.http").read_bytes()
        delimiter = body.split(b"\r\n", 1)[0]
        named = by_name(multipart_sections(body, delimiter))
        assert named[b"file1"] == (folder / "file1.png").read_bytes()
        assert named[b"file2"] == (folder / "file2.png").read_bytes()
        # text.txt holds the field's value and a line feed of its own; one folder's file has
        # LF line ends where the body has CRLF.
        text = (folder / "text.txt").read_bytes()[:-1]
        if b"\r\n" not in named[b"text"]:
            assert named[b"text"] == text
        else:
            assert named[b"text"] == text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")

    @pytest.mark.parametrize(
        "name", ["beta-sticker-1.png", "binaryfile.tar.gz", "blank.gif", "menu_separator.png"]
    )
    def test_base64_payloads_decode_to_the_files(self, name):
        folder = SAMPLES / "formidable"
        request = folder / "http" / "encoding" / f"{name}.http"
        if not request.is_file():
            pytest.skip(f"{name} is not among the samples")
        head, body = request.read_bytes().split(b"\r\n\r\n", 1)
        delimiter = delimiter_from_content_type(head)
        [(part_head, payload)] = multipart_sections(body, delimiter)
        assert b"Content-Transfer-Encoding: base64" in part_head
        assert base64.b64decode(payload) == (folder / "file" / name).read_bytes()

    def test_nested_message(self):
        path = SAMPLES / "go-mime-multipart" / "nested-mime"
        if not path.is_file():
            pytest.skip("nested-mime is not among the samples")
        message = path.read_bytes()
        outer = multipart_sections(message, message.split(b"\r\n", 1)[0])
        assert len(outer) == 2
        nested_head, nested_body = outer[0]
        inner = multipart_sections(nested_body, delimiter_from_content_type(nested_head))
        assert [payload for _, payload in inner] == [b"*body*\r\n", b"<b>body</b>\r\n"]
