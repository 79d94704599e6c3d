"""The oracles the fuzz targets check against: the references of the test support package
(tests/support), which this module puts on the path for the fuzz scripts.

`reference_dumps` walks a value in the encoder's order and gives the exact text, or raises the
exception json_dumps must raise; `reference_sections` is the reference multipart splitter.
"""

from __future__ import annotations

import sys
from pathlib import Path

_SUPPORT_ROOT = str(Path(__file__).resolve().parent.parent / "tests")
if _SUPPORT_ROOT not in sys.path:
    sys.path.append(_SUPPORT_ROOT)

from support.json_reference import reference_dumps, stdlib_dumps
from support.limits import MAX_DEPTH
from support.messages import Refusal
from support.multipart_reference import reference_sections
from support.paths import SHARED

__all__ = [
    "MAX_DEPTH",
    "SHARED",
    "Refusal",
    "reference_dumps",
    "reference_sections",
    "stdlib_dumps",
]
