"""Both functions called from many threads: results stay correct, and the objects made once per
process (the internal-failure type, the interned names) are made once even when many threads
need them for the first time at the same moment, without deadlock.

The first-use tests run in fresh interpreters, since in this process the objects already exist.
"""

from __future__ import annotations

import json
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from native.shell_build import build_probe
from support.json_reference import reference_dumps
from support.messages import Refusal
from support.multipart_reference import reference_sections

import quoril_accel

THREADS = 8
ROUNDS = 300
# A guard against a deadlock, not a measurement: a healthy run takes a second or two.
DEADLOCK_GUARD_SECONDS = 300

D = b"--boundary"
JSON_INPUTS = [
    None,
    {"a": [1, 2.5, None]},
    [True, 1, False, 0, '\u00e9\U0001f600\n"', -(2**63), 2**63 - 1],
    {"k" * 40: [{"x": 0.1}, (3, 4), []], "\u2028": "\x00"},
    list(range(500)),
    {"nested": [[[[{"deep": 1.0000076293945313}]]]]},
    [1, {2, 3}],
    {1: "x"},
    2**64,
    float("nan"),
    "\ud800",
    # Mixed text: short strs written from their code points, and a result long enough for the
    # memory each thread keeps between calls.
    ["a\u00e9b\u65e5c\U0001f600d" * (1 + i % 3) + str(i) for i in range(30000)],
]
MULTIPART_INPUTS = [
    (D + b"\r\nh\r\n\r\np\r\n" + D + b"--", D),
    (b"pre" + (D + b"\r\nname=a\r\n\r\n" + b"v" * 300 + b"\r\n") * 20 + D + b"--", D),
    (b"aaaa", b"aa"),
    (b"", b"--x"),
    (b"body", b""),
]


def expected_json(value: object) -> tuple[str, object]:
    try:
        return "ok", reference_dumps(value)
    except Refusal as refusal:
        return "TypeError", str(refusal)
    except UnicodeEncodeError as error:
        return "UnicodeEncodeError", str(error)


def expected_sections(body: bytes, delimiter: bytes) -> tuple[str, object]:
    try:
        return "ok", reference_sections(body, delimiter)
    except Refusal as refusal:
        return "TypeError", str(refusal)


def outcome(function, *args) -> tuple[str, object]:
    try:
        return "ok", function(*args)
    except (TypeError, UnicodeEncodeError) as error:
        return type(error).__name__, str(error)


def run_threads(work) -> list[BaseException]:
    """Runs work(index) on THREADS threads released together; gives back what they raised."""
    barrier = threading.Barrier(THREADS)
    errors: list[BaseException] = []

    def run(index: int) -> None:
        try:
            barrier.wait()
            work(index)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors.append(error)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


@pytest.fixture
def fast_switching():
    """Switch threads as often as the interpreter can, to interleave the calls finely."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


class TestConcurrentCalls:
    def test_json_dumps_from_eight_threads(self, fast_switching: None) -> None:
        expected = [expected_json(value) for value in JSON_INPUTS]

        def work(index: int) -> None:
            for round_number in range(ROUNDS):
                position = (index + round_number) % len(JSON_INPUTS)
                got = outcome(quoril_accel.json_dumps, JSON_INPUTS[position])
                assert got == expected[position], (position, got)

        assert run_threads(work) == []

    def test_both_functions_mixed_from_eight_threads(self, fast_switching: None) -> None:
        calls = [(quoril_accel.json_dumps, (value,), expected_json(value)) for value in JSON_INPUTS]
        calls += [
            (quoril_accel.multipart_sections, pair, expected_sections(*pair))
            for pair in MULTIPART_INPUTS
        ]

        def work(index: int) -> None:
            for round_number in range(ROUNDS):
                function, args, expected = calls[(index * 7 + round_number) % len(calls)]
                got = outcome(function, *args)
                assert got == expected, (function.__name__, args, got)

        assert run_threads(work) == []

    def test_bytes_conversion_error_from_eight_threads(self, fast_switching: None) -> None:
        def work(index: int) -> None:
            for _ in range(ROUNDS):
                with pytest.raises(TypeError) as caught:
                    quoril_accel.multipart_sections(bytearray(b"x"), b"--b")
                assert caught.value.args == ("'bytearray' object is not an instance of 'bytes'",)
                assert caught.value.__notes__ == ["while processing 'body'"]
                with pytest.raises(TypeError) as caught:
                    quoril_accel.multipart_sections(b"x", index)
                assert caught.value.__notes__ == ["while processing 'delimiter'"]

        assert run_threads(work) == []


# Run in a fresh interpreter: N threads, released together, each making its first use of the
# process-wide objects; prints what each thread saw as JSON.
FIRST_USE_SCRIPT = r"""
import importlib.util, json, sys, threading, types
sys.setswitchinterval(1e-6)
probe_path, count = sys.argv[1], int(sys.argv[2])
spec = importlib.util.spec_from_file_location("_quoril_shell_probe", probe_path)
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)
import quoril_accel

barrier = threading.Barrier(count)
seen = [None] * count

def run(index):
    barrier.wait()
    record = {}
    try:
        probe.raise_internal("first use %d" % index)
    except BaseException as error:
        record["type_id"] = id(type(error))
        record["args"] = list(error.args)
    try:
        quoril_accel.multipart_sections("text", b"--b")
    except TypeError as error:
        record["conversion"] = [list(error.args), getattr(error, "__notes__", None)]
    module = types.ModuleType("fresh%d" % index)
    probe.exec_slot(module)
    record["all"] = module.__all__
    record["later_type_id"] = id(probe.internal_failure_type())
    seen[index] = record

threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(seen))
"""


@pytest.fixture(scope="module")
def probe_path() -> Path:
    try:
        return build_probe()
    except FileNotFoundError as missing:
        pytest.skip(f"cannot build the shell probe: {missing}")


class TestFirstUseInFreshProcess:
    @pytest.mark.parametrize("attempt", range(4), ids=lambda attempt: f"process-{attempt}")
    def test_many_threads_meet_the_one_time_gates(self, probe_path: Path, attempt: int) -> None:
        count = 32
        try:
            finished = subprocess.run(
                [sys.executable, "-c", FIRST_USE_SCRIPT, str(probe_path), str(count)],
                check=False,
                capture_output=True,
                text=True,
                timeout=DEADLOCK_GUARD_SECONDS,
            )
        except subprocess.TimeoutExpired:
            pytest.fail("threads meeting the one-time gates did not finish: deadlock")
        assert finished.returncode == 0, finished.stderr
        seen = json.loads(finished.stdout)
        assert len(seen) == count and None not in seen
        type_ids = {record["type_id"] for record in seen} | {
            record["later_type_id"] for record in seen
        }
        assert len(type_ids) == 1, "the internal-failure type was made more than once"
        assert sorted(record["args"][0] for record in seen) == sorted(
            f"first use {index}" for index in range(count)
        )
        for record in seen:
            assert record["conversion"] == [
                ["'str' object is not an instance of 'bytes'"],
                ["while processing 'body'"],
            ]
            assert record["all"] == ["json_dumps", "multipart_sections"]
        reports = [line for line in finished.stderr.splitlines() if "internal failure" in line]
        assert len(reports) == count
