"""The module's fixed messages, as users see them, and the exception a reference raises for a
refusal."""

from __future__ import annotations

# Refusals: TypeError with exactly one of these messages.
UNSUPPORTED_TYPE = "unsupported type for the accelerator"
KEY_NOT_STR = "dict keys must be str for the accelerator"
INT_OUT_OF_RANGE = "int out of accelerator range"
FLOAT_OUT_OF_RANGE = "float outside accelerator range"
DEPTH_REFUSAL = "nesting too deep for the accelerator"
EMPTY_DELIMITER = "empty multipart delimiter"

# The shell's own texts: an internal failure without text, and an interpreter call that failed
# without setting an exception.
DEFAULT_INTERNAL_TEXT = "a failure occurred in the native code of quoril_accel"
MISSING_ERROR = "attempted to fetch exception but none was set"


class Refusal(TypeError):
    """What the module refuses: it must raise TypeError with exactly this message."""
