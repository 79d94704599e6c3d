"""What the processor running the tests can do, as the operating system lists it (Linux)."""

from __future__ import annotations

import platform
import re
from pathlib import Path

X86_64 = platform.machine().lower() in {"x86_64", "amd64"}


def processor_flags() -> set[str]:
    """The flags of /proc/cpuinfo; empty where there is none."""
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    match = re.search(r"^flags\s*:\s*(.*)$", text, re.MULTILINE)
    return set(match.group(1).split()) if match else set()
