"""multipart_sections: behaviour, differential tests against the reference splitter, memory."""

from __future__ import annotations

import gc
import json
import os
import random
import subprocess
import sys
import textwrap
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.limits import LARGE_COPY_FROM, LARGE_COPY_STEP, candidate_allowance
from support.linux_only import needs_proc_self
from support.messages import EMPTY_DELIMITER
from support.multipart_reference import reference_sections

from quoril_accel import multipart_sections

D = b"--Xy7boundary"
CRLF = b"\r\n"
BLANK = b"\r\n\r\n"
H = b"h1"
P = b"p1"


def one_part(head: bytes = H, payload: bytes = P) -> bytes:
    return D + CRLF + head + BLANK + payload + CRLF


# (id, body, delimiter, expected pairs)
EDGE_CASES = [
    ("empty-body", b"", D, []),
    ("no-occurrence", b"just some text\r\n\r\nwith a blank line", D, []),
    ("shorter-than-delimiter", D[:-1], D, []),
    ("body-is-delimiter", D, D, []),
    ("one-pair-closed", one_part() + D + b"--", D, [(H, P)]),
    (
        "nothing-after-closing-marker",
        one_part() + D + b"--" + D + CRLF + b"h2" + BLANK + b"p2",
        D,
        [(H, P)],
    ),
    ("delimiter-at-end", one_part() + D, D, [(H, P)]),
    ("closing-marker-alone", D + b"--" + one_part(), D, []),
    ("single-dash-skipped", D + b"-" + one_part(), D, [(H, P)]),
    ("dash-then-other-not-closing", D + b"-x" + BLANK + P, D, [(b"-x", P)]),
    ("crlf-section-skipped", D + CRLF + one_part(), D, [(H, P)]),
    ("short-after-crlf-skipped", D + CRLF + b"ab" + one_part(), D, [(H, P)]),
    ("payload-crlf-becomes-empty", D + CRLF + H + BLANK + CRLF, D, [(H, b"")]),
    ("payload-blank-line-keeps-one", D + CRLF + H + BLANK + BLANK, D, [(H, CRLF)]),
    ("only-one-trailing-crlf-dropped", D + H + BLANK + P + CRLF + CRLF, D, [(H, P + CRLF)]),
    ("payload-bare-lf-kept", D + H + BLANK + P + b"\n", D, [(H, P + b"\n")]),
    ("payload-one-cr-kept", D + H + BLANK + b"\r", D, [(H, b"\r")]),
    ("payload-one-lf-kept", D + H + BLANK + b"\n", D, [(H, b"\n")]),
    ("head-then-blank-line", D + H + BLANK, D, [(H, b"")]),
    ("empty-head", D + CRLF + BLANK + P, D, [(b"", P)]),
    ("only-one-leading-crlf-dropped", D + BLANK + P, D, []),
    ("crlf-dashes-not-closing", D + CRLF + b"--" + H + BLANK + P, D, [(b"--" + H, P)]),
    ("head-with-line-breaks", D + H + CRLF + H + BLANK + P, D, [(H + CRLF + H, P)]),
    ("no-blank-line-skipped", D + CRLF + H + CRLF + P + one_part(), D, [(H, P)]),
    ("blank-line-not-across-sections", D + H + CRLF + D + CRLF + P, D, []),
    ("preamble-blank-line-ignored", b"pre\r\n\r\namble" + one_part(), D, [(H, P)]),
    ("two-equal-bytes-three", b"===" + CRLF + H + BLANK + P, b"==", [(b"=\r\nh1", P)]),
    ("two-equal-bytes-four", b"====" + CRLF + H + BLANK + P, b"==", [(H, P)]),
    ("one-byte-delimiter", b"&" + H + BLANK + P + b"&" + b"k" + BLANK, b"&", [(H, P), (b"k", b"")]),
    ("lf-dash-delimiter", b"pre\n--" + H + BLANK + P + b"\r\n----", b"\n--", [(H, P + b"\r")]),
    ("separator-straddles-sections", D + H + b"\r\n\r" + D + b"\n" + P, D, []),
    (
        "several-parts",
        one_part(b"a", b"1") + one_part(b"b", b"") + one_part(b"c", b"3\r\n") + D + b"--\r\n",
        D,
        [(b"a", b"1"), (b"b", b""), (b"c", b"3\r\n")],
    ),
]


class TestEdgeCases:
    @pytest.mark.parametrize(
        ("body", "delimiter", "expected"),
        [case[1:] for case in EDGE_CASES],
        ids=[case[0] for case in EDGE_CASES],
    )
    def test_pairs(self, body, delimiter, expected):
        assert reference_sections(body, delimiter) == expected
        assert multipart_sections(body, delimiter) == expected


class TestRefusal:
    @pytest.mark.parametrize("body", [b"", b"abc", D + BLANK], ids=["empty", "text", "part"])
    def test_empty_delimiter(self, body):
        with pytest.raises(TypeError) as caught:
            multipart_sections(body, b"")
        assert type(caught.value) is TypeError
        assert caught.value.args == (EMPTY_DELIMITER,)
        assert not hasattr(caught.value, "__notes__")

    def test_argument_error_comes_first(self):
        with pytest.raises(TypeError) as caught:
            multipart_sections("text", b"")
        assert caught.value.args == ("'str' object is not an instance of 'bytes'",)
        assert caught.value.__notes__ == ["while processing 'body'"]


class BytesSubclass(bytes):
    pass


class TestResultObjects:
    def test_subclass_arguments_give_exact_bytes(self):
        body = BytesSubclass(one_part() + one_part(b"k", b"v"))
        result = multipart_sections(body, BytesSubclass(D))
        assert result == [(H, P), (b"k", b"v")]
        assert type(result) is list
        for pair in result:
            assert type(pair) is tuple and len(pair) == 2
            assert type(pair[0]) is bytes and type(pair[1]) is bytes

    @pytest.mark.parametrize("body", [b"", one_part()], ids=["empty-result", "one-pair"])
    def test_every_call_returns_a_new_list(self, body):
        first = multipart_sections(body, D)
        second = multipart_sections(body, D)
        assert first == second
        assert first is not second

    def test_arguments_not_retained(self):
        body = one_part() * 50
        delimiter = bytes(D)
        counts = (sys.getrefcount(body), sys.getrefcount(delimiter))
        for _ in range(100):
            multipart_sections(body, delimiter)
        assert (sys.getrefcount(body), sys.getrefcount(delimiter)) == counts

    def test_payload_bytes_are_copies(self):
        payload = bytes(range(256)) * 20
        body = bytearray(one_part(b"file", payload))
        result = multipart_sections(bytes(body), D)
        body[:] = b"\0" * len(body)
        assert result == [(b"file", payload)]


# Lengths around the 16-, 32- and 64-byte blocks of the search kernels.
DELIMITER_LENGTHS = [1, 2, 3, 4, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70]


def delimiter_of_length(length: int) -> bytes:
    return (b"--" + b"-Xq9" * 20)[:length] if length > 1 else b"Q"


class TestBlockEdges:
    @pytest.mark.parametrize("length", DELIMITER_LENGTHS, ids=lambda n: f"delimiter-{n}")
    def test_delimiter_at_every_offset(self, length):
        delimiter = delimiter_of_length(length)
        for filler in (b"-", b"\r\n", b"z\r\n\r\n"):
            for size in (0, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 130):
                base = (filler * (size + 1))[:size]
                for offset in range(size + 1):
                    body = base[:offset] + delimiter + base[offset:] + BLANK + b"x"
                    assert multipart_sections(body, delimiter) == reference_sections(
                        body, delimiter
                    ), (filler, size, offset)

    @pytest.mark.parametrize("length", DELIMITER_LENGTHS, ids=lambda n: f"delimiter-{n}")
    def test_near_misses_at_every_offset(self, length):
        delimiter = delimiter_of_length(length)
        missed = bytearray(delimiter)
        missed[length // 2] ^= 0x20
        missed = bytes(missed)
        part = CRLF + H + BLANK + P + CRLF
        for size in (16, 32, 64, 96):
            for offset in range(size):
                body = delimiter + part + b"-" * offset + missed + b"-" * (size - offset)
                body += delimiter + part + delimiter + b"--"
                assert multipart_sections(body, delimiter) == reference_sections(body, delimiter), (
                    size,
                    offset,
                )


@st.composite
def delimiters(draw):
    kind = draw(st.sampled_from(["short", "repeated", "multipart", "any"]))
    if kind == "short":
        return draw(st.binary(min_size=1, max_size=2))
    if kind == "repeated":
        return draw(st.sampled_from([b"-", b"\r", b"\n", b"a"])) * draw(st.integers(1, 80))
    if kind == "multipart":
        tail = draw(st.text("-abX01\r\n", min_size=0, max_size=70)).encode()
        return b"--" + tail
    return draw(st.binary(min_size=1, max_size=40))


@st.composite
def bodies_for(draw, delimiter):
    fragments = st.one_of(
        st.sampled_from([b"-", b"--", b"\r", b"\n", b"\r\n", BLANK, b"a", b"X", b"h: v"]),
        st.binary(max_size=6),
        st.just(delimiter),
        st.integers(0, len(delimiter)).flatmap(
            lambda cut: st.sampled_from([delimiter[:cut], delimiter[cut:]])
        ),
        st.just(delimiter + b"--"),
    )
    return b"".join(draw(st.lists(fragments, max_size=40)))


@st.composite
def cases(draw):
    delimiter = draw(delimiters())
    return draw(bodies_for(delimiter)), delimiter


class TestDifferential:
    @settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(cases())
    def test_matches_reference(self, case):
        body, delimiter = case
        assert multipart_sections(body, delimiter) == reference_sections(body, delimiter)

    @settings(max_examples=300, deadline=None)
    @given(st.binary(max_size=300), delimiters())
    def test_arbitrary_bytes(self, body, delimiter):
        assert multipart_sections(body, delimiter) == reference_sections(body, delimiter)

    @settings(max_examples=200, deadline=None)
    @given(
        st.lists(st.tuples(st.binary(max_size=50), st.binary(max_size=200)), max_size=8),
        st.binary(max_size=60),
        st.binary(max_size=60),
    )
    def test_assembled_parts(self, parts, preamble, epilogue):
        delimiter = b"--" + os.urandom(12).hex().encode()
        body = preamble
        for head, payload in parts:
            body += delimiter + CRLF + head + BLANK + payload + CRLF
        body += delimiter + b"--" + epilogue
        assert multipart_sections(body, delimiter) == reference_sections(body, delimiter)


def build_form(parts, boundary: bytes, preamble=b"", epilogue=b"\r\n"):
    """A form-data body and the pairs it must give, built side by side."""
    delimiter = b"--" + boundary
    body = [preamble]
    expected = []
    for name, filename, content in parts:
        head = b'Content-Disposition: form-data; name="%s"' % name
        if filename is not None:
            head += b'; filename="%s"\r\nContent-Type: application/octet-stream' % filename
        body += [delimiter, CRLF, head, BLANK, content, CRLF]
        expected.append((head, content))
    body += [delimiter, b"--", epilogue]
    return b"".join(body), delimiter, expected


class TestRealisticBodies:
    def test_text_fields_and_binary_files(self):
        rng = random.Random(7)
        hostile_bytes = b"\r\n--\r\n\r\n-\r\0\xff"
        parts = []
        for i in range(40):
            if i % 4 == 0:
                size = rng.choice([0, 1, 2, 3, 4, 63, 64, 65, 4096, 70_000])
                content = bytes(rng.choice(hostile_bytes) for _ in range(size % 300)) + bytes(
                    rng.getrandbits(8) for _ in range(size)
                )
                parts.append((b"file%d" % i, b"f%d.bin" % i, content))
            else:
                parts.append((b"field%d" % i, None, f"value {i} \u00e9".encode()))
        boundary = b"----WebKitFormBoundary" + b"aB3dE5gH7jK9mN1p"
        body, delimiter, expected = build_form(parts, boundary, preamble=b"preamble\r\n\r\n")
        assert all(delimiter not in content for _, _, content in parts)
        assert multipart_sections(body, delimiter) == expected

    def test_large_upload_round_trip(self):
        content = os.urandom(3 << 20) + b"\r\n" + b"-" * 100 + b"\r\n"
        body, delimiter, expected = build_form(
            [(b"note", None, b"hello"), (b"upload", b"big.bin", content)],
            b"-" * 27 + b"9849436581144108930470211272",
        )
        result = multipart_sections(body, delimiter)
        assert result == expected
        assert result[1][1] == content


# Payloads from LARGE_COPY_FROM bytes on are copied in aligned steps of LARGE_COPY_STEP bytes,
# from the end backwards, and the pages of memory that is new to the process are provided step
# by step: sizes on both sides of those edges, at two offsets in the body. In a block that glibc
# maps afresh the contents begin 48 bytes into a page, so 4 * STEP + 52 bytes end 100 bytes into
# a step.
STEP = LARGE_COPY_STEP
LARGE_PAYLOAD_SIZES = [
    *range(LARGE_COPY_FROM - 2, LARGE_COPY_FROM + 3),
    4 * STEP + 52,
    5 * STEP - 1,
    5 * STEP + 1,
    3 * LARGE_COPY_FROM + 77,
]

LARGE_PAYLOAD_SCRIPT = textwrap.dedent(
    """
    import random, sys
    from quoril_accel import multipart_sections

    rng = random.Random(11)
    delimiter = b"--" + b"Lq" * 15
    for size in %r:
        for lead in (0, 13):
            content = rng.randbytes(size)
            body = delimiter + b"\\r\\nh" + b"x" * lead + b"\\r\\n\\r\\n" + content
            body += b"\\r\\n" + delimiter + b"--"
            result = multipart_sections(body, delimiter)
            if result != [(b"h" + b"x" * lead, content)]:
                sys.exit(f"payload of {size} bytes after a head of {1 + lead} differs")
    print("ok")
    """
)


class TestLargePayloads:
    @pytest.mark.parametrize("size", LARGE_PAYLOAD_SIZES, ids=lambda n: f"{n}-bytes")
    def test_payload_copied_whole(self, size):
        rng = random.Random(size)
        contents = [rng.randbytes(size), rng.randbytes(size // 3 + 5), rng.randbytes(size)]
        parts = [(b"f%d" % i, b"f.bin", content) for i, content in enumerate(contents)]
        body, delimiter, expected = build_form(parts, b"B0undary" + b"z" * 20, preamble=b"pre")
        assert all(delimiter not in content for content in contents)
        # Twice: the second call may be given memory that the first one's result had.
        for _ in range(2):
            result = multipart_sections(body, delimiter)
            assert result == expected
            del result

    @pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's malloc tunable")
    def test_payload_copied_whole_into_new_memory(self):
        # The C library's allocator then maps every block from 128 KiB on afresh, whatever
        # was freed before, so that each large payload goes into memory new to the process.
        environment = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(128 << 10))
        completed = subprocess.run(
            [sys.executable, "-c", LARGE_PAYLOAD_SCRIPT % (LARGE_PAYLOAD_SIZES,)],
            check=False,
            capture_output=True,
            timeout=120,
            env=environment,
        )
        assert completed.returncode == 0, completed.stderr.decode(errors="replace")
        assert completed.stdout == b"ok\n"


class TestHostileBodies:
    """Shapes that make naive scanners slow; here only their results are checked."""

    @pytest.mark.parametrize(
        ("body", "delimiter"),
        [
            (b"-" * 300_000, b"-" * 68 + b"X-"),
            (b"-" * 300_000 + b"-" * 68 + b"X-" + b"h" + BLANK + b"p", b"-" * 68 + b"X-"),
            ((b"ab" * 34 + b"aX") * 3000 + b"ab" * 35 + b"h" + BLANK + b"p", b"ab" * 35),
            ((D + b"\r\n\r\n\r\n") * 5000, D),
            ((D + b"\r\nno blank line\r\n") * 5000 + D + b"\r\nh" + BLANK + b"p", D),
            (D + b"\r\nh" + BLANK + b"\r" + b"x" * 200_000 + b"\r\n" + D + b"--", D),
            (b"p" * 200_000 + D + b"\r\nh" + BLANK + b"p\r\n" + D + b"--" + b"e" * 200_000, D),
            (b"-" * (1 << 20), b"-" * (64 << 10)),
            (b"-" * (1 << 20), b"-" * ((64 << 10) - 2) + b"X-"),
            ((b"ab" * 33 + b"aXb") * 4000 + b"ab" * 35 + b"h" + BLANK + b"p", b"ab" * 35),
            ((b"ab" * 50 + BLANK + b"X") * 3000, b"ab" * 35 + b"a"),
            ((b"aab" * 30 + b"aaX") * 3000 + b"aab" * 31 + b"\r\nh" + BLANK, b"aab" * 31),
        ],
        ids=[
            "dashes-x",
            "dashes-x-found",
            "periodic",
            "many-empty-pairs",
            "no-blank-lines",
            "cr-then-long-payload",
            "long-preamble-epilogue",
            "long-dash-delimiter",
            "long-dash-x-delimiter",
            "periodic-out-of-step",
            "periodic-many-occurrences",
            "period-three",
        ],
    )
    def test_matches_reference(self, body, delimiter):
        assert multipart_sections(body, delimiter) == reference_sections(body, delimiter)


class TestSearchHandOver:
    """A real occurrence placed before, at and well after the point where the scan's meter
    passes its line on failed candidates and the rest is handed over."""

    @pytest.mark.parametrize(
        ("unit", "delimiter"),
        [
            (b"ab" * 34 + b"aX", b"ab" * 35),
            (b"aab" * 30 + b"aaX", b"aab" * 31),
            (b"-", b"-" * 68 + b"X-"),
            (b"ab", b"ab" * 35 + b"X"),
        ],
        ids=["period-two", "period-three", "dashes-x", "period-two-then-x"],
    )
    def test_occurrence_around_the_hand_over(self, unit, delimiter):
        budget = candidate_allowance(len(delimiter))
        hostile = unit * (4 * budget // len(unit) + 1)
        for offset in range(4 * budget):
            body = hostile[:offset] + delimiter + b"\r\nh" + BLANK + b"p\r\n" + delimiter + b"--"
            assert multipart_sections(body, delimiter) == reference_sections(body, delimiter), (
                offset
            )

    @pytest.mark.parametrize("lead", [0, 200_000], ids=["at-the-start", "after-plain-text"])
    def test_occurrence_around_the_hand_over_to_bytes_find(self, lead):
        # Long bodies, a hand-over near the body's start and one far into it: bytes.find starts
        # again from the last occurrence's end, before or after the occurrence placed.
        unit, delimiter = b"ab" * 34 + b"aX", b"ab" * 35
        plain = bytes(random.Random(lead).choices(b"0123456789cdef", k=lead))
        hostile = unit * (100_000 // len(unit))
        part = delimiter + b"\r\nh" + BLANK + b"p\r\n"
        for offset in range(0, 4 * candidate_allowance(len(delimiter)), 13):
            body = plain + hostile[:offset] + part + hostile[offset:] + delimiter + b"--"
            assert multipart_sections(body, delimiter) == reference_sections(body, delimiter), (
                offset
            )

    @pytest.mark.parametrize("lead", [0, 1, 3], ids=["none-before", "one-before", "three-before"])
    @pytest.mark.parametrize("subclass", [False, True], ids=["bytes", "subclass"])
    @pytest.mark.parametrize("rest", [0, 40_000], ids=["short-rest", "long-rest"])
    def test_occurrences_after_the_hand_over(self, lead, subclass, rest):
        # After the hand-over, the rest of the body is searched from the last occurrence's end
        # by the base type's methods (a short rest split, a long one searched occurrence by
        # occurrence): occurrences side by side, at the rest's start and at the body's end, and
        # a subclass whose find and split must not run, for body and delimiter.
        class Text(bytes):
            def find(self, *args):
                raise AssertionError("the subclass's find was called")

            def split(self, *args):
                raise AssertionError("the subclass's split was called")

        unit, delimiter = b"ab" * 34 + b"aX", b"ab" * 35
        hostile = unit * (max(4 * candidate_allowance(len(delimiter)), rest) // len(unit) + 2)
        part = delimiter + b"\r\nh" + BLANK + b"p\r\n"
        rng = random.Random(lead)
        after = [part, delimiter, delimiter + part, part + hostile[:7], b"", part]
        for offset in (0, len(hostile) // 3, len(hostile) - 1, len(hostile)):
            rng.shuffle(after)
            for tail in (b"", delimiter, delimiter + b"--", hostile[:5]):
                body = part * lead + hostile[:offset] + b"".join(after) + hostile[offset:] + tail
                wrap = Text if subclass else bytes
                got = multipart_sections(wrap(body), wrap(delimiter))
                assert got == reference_sections(body, delimiter), (offset, tail)


def result_size(result) -> int:
    size = sys.getsizeof(result)
    for pair in result:
        size += sys.getsizeof(pair) + sys.getsizeof(pair[0]) + sys.getsizeof(pair[1])
    return size


def traced_peak_growth(function, *args):
    """The result of function(*args), and how far above the memory traced at its start the
    traced memory peaked during the call."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = function(*args)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return result, peak - before


class TestMemory:
    # Scratch per occurrence: one offset, and per pair two pointers, each doubled at a regrowth.
    PER_OCCURRENCE = 64
    CONSTANT = 8192

    @pytest.mark.parametrize(
        "shape", ["few-large-payloads", "many-small-fields", "many-empty-pairs", "no-blank-lines"]
    )
    def test_peak_stays_within_result(self, shape):
        if shape == "few-large-payloads":
            parts = [(b"f%d" % i, b"x.bin", os.urandom(256 << 10)) for i in range(4)]
            body, delimiter, _ = build_form(parts, b"b0undary")
        elif shape == "many-small-fields":
            parts = [(b"f%d" % i, None, b"v" * (i % 50)) for i in range(5000)]
            body, delimiter, _ = build_form(parts, b"b0undary")
        elif shape == "many-empty-pairs":
            delimiter = D
            body = (D + b"\r\n\r\n\r\n") * 20000
        else:
            delimiter = D
            body = (D + b"\r\nno blank line" + b"z" * 2000 + b"\r\n") * 300
        occurrences = body.count(delimiter)
        gc.collect()
        result, growth = traced_peak_growth(multipart_sections, body, delimiter)
        allowed = result_size(result) + self.PER_OCCURRENCE * occurrences + self.CONSTANT
        assert growth <= allowed

    def test_whole_section_copy_would_be_seen(self):
        # The measure is sharp enough: the reference, which copies every section, exceeds it.
        parts = [(b"f%d" % i, b"x.bin", os.urandom(256 << 10)) for i in range(4)]
        body, delimiter, _ = build_form(parts, b"b0undary")
        result, growth = traced_peak_growth(reference_sections, body, delimiter)
        allowed = result_size(result) + self.PER_OCCURRENCE * 5 + self.CONSTANT
        assert growth > allowed


class TestReferenceLeaks:
    CALLS = 3000
    TOLERANCE = 40

    def allocated_blocks_growth(self, call) -> int:
        for _ in range(100):
            call()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(self.CALLS):
            call()
        gc.collect()
        return sys.getallocatedblocks() - before

    def test_success(self):
        body, delimiter, _ = build_form(
            [(b"a", None, b"1"), (b"b", b"f.bin", os.urandom(300)), (b"c", None, b"")], b"bnd"
        )
        assert self.allocated_blocks_growth(lambda: multipart_sections(body, delimiter)) < (
            self.TOLERANCE
        )

    def test_empty_result(self):
        assert self.allocated_blocks_growth(lambda: multipart_sections(b"nothing", D)) < (
            self.TOLERANCE
        )

    @pytest.mark.parametrize(
        "arguments", [(b"abc", b""), ("abc", D), (b"abc", None)], ids=["empty", "str", "none"]
    )
    def test_refusals(self, arguments):
        def call():
            try:
                multipart_sections(*arguments)
            except TypeError:
                pass
            else:
                raise AssertionError("no TypeError")

        assert self.allocated_blocks_growth(call) < self.TOLERANCE


EXHAUSTION_SCRIPT = textwrap.dedent(
    """
    import gc, json, resource, sys, tracemalloc
    from quoril_accel import multipart_sections

    def vm_bytes():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    def call_with_headroom(body, delimiter, headroom):
        gc.collect()
        blocks = sys.getallocatedblocks()
        traced = tracemalloc.get_traced_memory()[0]
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + headroom, hard))
        try:
            multipart_sections(body, delimiter)
            outcome = ["returned"]
        except BaseException as error:
            outcome = [type(error).__name__, list(error.args), isinstance(error, Exception)]
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        gc.collect()
        return outcome, sys.getallocatedblocks() - blocks, tracemalloc.get_traced_memory()[0] - traced

    tracemalloc.start()
    unraisable = []
    sys.unraisablehook = lambda report: unraisable.append(report.exc_type.__name__)
    big = 4 << 20
    delimiter = b"--" + b"q" * 30
    body = delimiter + b"".join(
        b"\\r\\nh%d\\r\\n\\r\\n" % i + bytes([65 + i]) * big + b"\\r\\n" + delimiter
        for i in range(12)
    ) + b"--"
    # Twice: the first failure also makes the process-wide internal-failure type.
    call_with_headroom(body, delimiter, 3 * big + (3 << 20))
    objects = call_with_headroom(body, delimiter, 3 * big + (3 << 20))
    # A million sections with empty heads and payloads: the empty bytes object is shared, so
    # only the list of pairs needs memory (16 MB).
    many = b"--x\\r\\n\\r\\n\\r\\n" * 1_000_000
    scratch = call_with_headroom(many, b"--x", 2 << 20)
    print(json.dumps({"objects": objects, "scratch": scratch, "unraisable": unraisable}))
    """
)


@pytest.mark.skipif(
    os.environ.get("QUORIL_UNDER_SANITIZER") == "1" or "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="address space limits break the sanitizer",
)
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs Linux's RLIMIT_AS")
@needs_proc_self(read=("statm",))
class TestMemoryExhaustion:
    def test_everything_created_is_released(self):
        completed = subprocess.run(
            [sys.executable, "-c", EXHAUSTION_SCRIPT], check=False, capture_output=True, timeout=120
        )
        assert completed.returncode == 0, completed.stderr.decode(errors="replace")
        report = json.loads(completed.stdout)
        outcome, blocks, traced = report["objects"]
        # A payload's bytes object could not be made: the internal failure, derived from
        # BaseException only, and the interpreter's MemoryError went to the unraisable hook.
        assert outcome == ["InternalFailure", ["PyObject pointer is null"], False]
        assert report["unraisable"] == ["MemoryError", "MemoryError"]
        # Three payloads of 4 MiB had been made: all of them, and everything else, is released.
        assert blocks < 20 and traced < 64 << 10
        assert b"PyObject pointer is null" in completed.stderr
        # The scratch storage of the pairs could not grow.
        outcome, blocks, traced = report["scratch"]
        assert outcome == ["MemoryError", [], True]
        assert blocks < 20 and traced < 64 << 10
