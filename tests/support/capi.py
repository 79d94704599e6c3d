"""Calls through the interpreter's C fast-call protocol, shared by the argument and leak tests."""

from __future__ import annotations

import ctypes

PY_OBJECT_VECTORCALL = ctypes.pythonapi["PyObject_Vectorcall"]
PY_OBJECT_VECTORCALL.restype = ctypes.py_object
PY_OBJECT_VECTORCALL.argtypes = [
    ctypes.py_object,
    ctypes.c_void_p,
    ctypes.c_size_t,
    ctypes.c_void_p,
]


def vectorcall(function, positional=(), keywords=()):
    """Calls `function` through the C fast-call protocol, so that keyword names can be objects
    that Python syntax would not let through (non-str names, repeated names)."""
    values = [*positional, *(value for _, value in keywords)]
    array = (ctypes.py_object * len(values))(*values) if values else None
    kwnames = tuple(name for name, _ in keywords) if keywords else None
    array_pointer = ctypes.cast(array, ctypes.c_void_p) if array is not None else None
    return PY_OBJECT_VECTORCALL(
        function, array_pointer, len(positional), None if kwnames is None else id(kwnames)
    )
