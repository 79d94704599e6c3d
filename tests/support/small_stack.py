"""Runs a function on a thread with a small native stack, as some servers and platforms give
their worker threads."""

from __future__ import annotations

import gc
import threading
from collections.abc import Callable


def call_on_thread[T](function: Callable[[], T], stack_size: int = 256 * 1024) -> T:
    """function() run on a new thread whose stack is `stack_size` bytes; its result, or the
    exception it raised, raised again here."""
    outcome: dict[str, object] = {}

    def run() -> None:
        try:
            outcome["result"] = function()
        except BaseException as error:  # noqa: BLE001 - raised again in the calling thread
            outcome["error"] = error

    # Garbage left by earlier tests is collected here, and the collector stays off while the
    # thread runs: a collection started on the small stack would free that garbage there, and
    # Python 3.13 frees a deep nest of containers recursively (a 20,000-deep list kept by a
    # cycle crashes a 256 KiB thread in gc.collect() with no extension loaded).
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
        if was_enabled:
            gc.enable()
    if "error" in outcome:
        raise outcome["error"]  # type: ignore[misc]
    return outcome["result"]  # type: ignore[return-value]
