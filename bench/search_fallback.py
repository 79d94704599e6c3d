"""The substring search's fallback (the two-way matcher of src/multipart/two_way.cpp) timed alone
against the interpreter's bytes.find, on the classes of bodies that hand a scan over to it.

    .venv/bin/python bench/search_fallback.py

It compiles the matcher with a small C entry point into a shared library (needs a C++20
compiler; skipped otherwise) and calls it through ctypes, preparing the matcher on each call as
bytes.find prepares its own search. Figures are ratios of best-of-N times, interleaved; ctypes
adds about a microsecond a call, so the bodies are large.
"""

from __future__ import annotations

import ctypes
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHIM = r"""
#include "multipart/two_way.hpp"
extern "C" std::size_t two_way_find(const char* needle, std::size_t m, const char* haystack,
                                    std::size_t n) {
  quoril::multipart::TwoWayMatcher matcher({needle, m});
  const std::size_t found =
      matcher.find(reinterpret_cast<const unsigned char*>(haystack), n);
  return found;
}
"""


def build_library(folder: Path) -> ctypes.CDLL | None:
    compiler = shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        return None
    shim = folder / "shim.cpp"
    shim.write_text(SHIM)
    library = folder / "two_way.so"
    sources = [
        ROOT / "src/multipart/two_way.cpp",
        ROOT / "src/multipart/search_kernels.cpp",
        ROOT / "src/cpu_features.cpp",
    ]
    command = [compiler, "-std=c++20", "-O2", "-shared", "-fPIC", f"-I{ROOT / 'src'}"]
    subprocess.run([*command, "-o", str(library), str(shim), *map(str, sources)], check=True)
    lib = ctypes.CDLL(str(library))
    lib.two_way_find.restype = ctypes.c_size_t
    lib.two_way_find.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    return lib


def classes(size: int) -> list[tuple[str, bytes, bytes]]:
    rng = random.Random(5)
    out = []

    def near_copies(delimiter: bytes, alphabet: bytes) -> bytes:
        variants = []
        for _ in range(4):
            copy = bytearray(delimiter)
            at = rng.randrange(len(copy))
            copy[at] = rng.choice([c for c in alphabet if c != copy[at]])
            variants.append(bytes(copy))
        body = bytearray()
        while len(body) < size:
            body += rng.choice(variants)
        return bytes(body[:size])

    for m in (140, 200, 256):
        for alphabet in (b"ab", b"abc"):
            d = bytes(rng.choices(alphabet, k=m))
            out.append(
                (f"near copies, m={m} over {alphabet.decode()}", near_copies(d, alphabet), d)
            )
    for m in (40, 72):
        d = b"--" + bytes(rng.choices(b"ab-", k=m - 2))
        out.append((f"near copies, RFC length m={m} over ab-", near_copies(d, b"ab-"), d))
    hexdigits = b"0123456789abcdef"
    for m in (200, 1000, 4096):
        d = bytes(rng.choices(b"ghijklmnopqrstuvwxyz", k=m))
        out.append((f"m={m} over hex without its bytes", bytes(rng.choices(hexdigits, k=size)), d))
        d = bytes(rng.choices(hexdigits, k=m))
        out.append((f"m={m} hex over random hex", bytes(rng.choices(hexdigits, k=size)), d))
    requests = b"--9f4c9427264d39338df47ad6d557899e"
    out.append(("requests delimiter over its last two bytes", (b"9e" * size)[:size], requests))
    out.append(("'ab' * 35 over near matches", (b"ab" * 34 + b"aX") * (size // 70), b"ab" * 35))
    out.append(("'ab' * 100 over near matches", (b"ab" * 99 + b"aX") * (size // 200), b"ab" * 100))
    out.append(("'abc' * 50 + 'X' over 'abc'", (b"abc" * size)[:size], b"abc" * 50 + b"X"))
    return out


def best(call, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        begin = time.perf_counter()
        call()
        times.append(time.perf_counter() - begin)
    return min(times)


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        lib = build_library(Path(folder))
        if lib is None:
            print("no C++ compiler: skipped")
            return 0
        size = 1 << 20
        print(f"two-way alone ÷ bytes.find, {size >> 10} KiB bodies, best of 15 interleaved:")
        for name, body, delimiter in classes(size):
            want = body.find(delimiter)
            got = lib.two_way_find(delimiter, len(delimiter), body, len(body))
            assert (want if want >= 0 else 2**64 - 1) == got, name
            ours = find = float("inf")

            def ours_call(body=body, delimiter=delimiter):
                return lib.two_way_find(delimiter, len(delimiter), body, len(body))

            def find_call(body=body, delimiter=delimiter):
                return body.find(delimiter)

            for _ in range(15):
                ours = min(ours, best(ours_call, 1))
                find = min(find, best(find_call, 1))
            print(f"  {ours / find:5.2f}  {name} ({ours * 1e6:.0f} us, find {find * 1e6:.0f} us)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
