"""The sizes and limits inside the module, read from its sources, so that a test written for one
follows it when it changes. A constant that cannot be found fails the import, naming it."""

from __future__ import annotations

import ast
import re

from support.paths import SOURCES


def _evaluate(expression: str) -> int:
    """An integer expression of literals with +, -, *, << and parentheses."""
    node = ast.parse(expression, mode="eval").body

    def value(node: ast.AST) -> int:
        if isinstance(node, ast.Constant) and type(node.value) is int:
            return node.value
        if isinstance(node, ast.BinOp):
            left, right = value(node.left), value(node.right)
            if isinstance(node.op, ast.Add):
                return left + right
            if isinstance(node.op, ast.Sub):
                return left - right
            if isinstance(node.op, ast.Mult):
                return left * right
            if isinstance(node.op, ast.LShift):
                return left << right
        raise ValueError(f"not a constant integer expression: {expression!r}")

    return value(node)


def native_constant(source: str, name: str) -> int:
    """The value of the integer constant `name` (`constexpr ... name = expression;`) in the
    module's source file `source` (relative to src/)."""
    path = SOURCES / source
    match = re.search(rf"\bconstexpr\b[^;=]*\b{re.escape(name)}\s*=\s*([^;]+);", path.read_text())
    if match is None:
        raise LookupError(f"constant {name} not found in {path}")
    expression = re.sub(r"std::size_t\{([^}]*)\}", r"(\1)", match.group(1))
    expression = re.sub(r"(?<=\d)(?:[uU][lL]{0,2}|[lL]{1,2}[uU]?)\b", "", expression)
    return _evaluate(expression.replace("'", ""))


# Containers nested deeper than this are refused.
MAX_DEPTH = native_constant("json/encoder.hpp", "kMaxDepth")

# The JSON output buffer: held inline up to this many bytes, then a first heap block this large.
INLINE_BUFFER = native_constant("json/output_buffer.hpp", "kInitialCapacity")
FIRST_HEAP_BLOCK = native_constant("json/output_buffer.hpp", "kFirstHeapCapacity")

# The key cache: made once a call has written this many keys; this many slots; key texts up to
# this many bytes, quotes and colon included.
KEYS_BEFORE_CACHE = native_constant("json/encoder_walk.hpp", "kKeysBeforeCache")
KEY_CACHE_SLOTS = 1 << native_constant("json/key_cache.hpp", "kSlotBits")
LONGEST_CACHED_KEY = native_constant("json/key_cache.hpp", "kLongestText")

# Long lists are fetched this many elements at a time; lists nested this deep are no longer
# fetched ahead.
WALK_BLOCK = native_constant("json/encoder_walk.hpp", "kBlock")
FETCH_AHEAD_DEPTH = native_constant("json/encoder_walk.hpp", "kFetchAheadDepth")

# A long result is decoded in pieces: only from this many bytes after its first non-ASCII
# stretch, the stretches the writers report are merged when closer than the piece gap, and more
# than one byte in DENSE_SHARE of non-ASCII stretches means decoding it whole.
SLOW_TAIL_WORTH_CUTTING = native_constant("json/result_str.cpp", "kSlowTailWorthCutting")
PIECE_GAP = native_constant("json/output_buffer.hpp", "kStretchGap")
DENSE_SHARE = native_constant("json/result_str.cpp", "kDenseShare")

# Strings are escaped in slices of this many bytes.
ESCAPE_SLICE = native_constant("json/string_writer.cpp", "kEscapeSlice")

# Multipart payloads from this size on are copied in aligned steps of LARGE_COPY_STEP bytes.
LARGE_COPY_FROM = native_constant("multipart/split_sections.cpp", "kLargeCopyFrom")
LARGE_COPY_STEP = native_constant("multipart/split_sections.cpp", "kLargeCopyStep")

# The search's meter: what it may spend before any start is ruled out, and what its kernel is
# charged a byte (one tick), so a long needle's scan hands over within about this many bytes.
SEARCH_ALLOWANCE = native_constant("multipart/search.hpp", "kAllowance")


def candidate_allowance(needle_length: int) -> int:
    """How many bytes of a body whose candidates all fail (each costing the meter at least
    kCandidateTicks) the search may pass before it hands the rest over to the two-way matcher,
    for a needle of `needle_length` bytes: at most the meter's allowance in failed candidates,
    a few bytes apart each. Read on call, so that only the tests of that hand-over depend on
    it."""
    allowance = native_constant("multipart/search.hpp", "kAllowance")
    per_failure = native_constant("multipart/search.hpp", "kCandidateTicks")
    return allowance // per_failure * max(needle_length, 2)
