"""A skip for the tests that read interfaces only Linux has (files of /proc/self), so that the
suite runs wherever the wheels do: such a test skips, naming what it lacks, where those files
are missing (macOS, Windows, or a Linux without /proc mounted)."""

from __future__ import annotations

import os

import pytest


def needs_proc_self(
    read: tuple[str, ...] = (), write: tuple[str, ...] = ()
) -> pytest.MarkDecorator:
    """Skips the test unless /proc/self has each file of `read` readable and of `write`
    writable (the check is made in this process; a test reads them in a child of its own)."""
    missing = [
        f"/proc/self/{name}"
        for names, mode in ((read, os.R_OK), (write, os.W_OK))
        for name in names
        if not os.access(f"/proc/self/{name}", mode)
    ]
    return pytest.mark.skipif(
        bool(missing), reason=f"needs {', '.join(missing)} (Linux only), missing here"
    )
