"""Runs a function on a thread with a small native stack, as some servers and platforms give
their worker threads."""

from __future__ import annotations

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

    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    if "error" in outcome:
        raise outcome["error"]  # type: ignore[misc]
    return outcome["result"]  # type: ignore[return-value]
