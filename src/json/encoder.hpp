// The JSON value encoder: a depth-first walk that appends compact JSON text to one buffer.
#pragma once

#include "failure.hpp"
#include "python.hpp"
#include "ref.hpp"

#include <cstddef>

namespace quoril::json {

// Containers nested deeper than this are refused with kDepthRefusal rather than walked, so that
// a self-containing list or absurd nesting cannot exhaust the native stack. A level of the walk
// takes about 140 bytes of stack, so the whole walk stays near 70 KiB: well inside a thread
// with a 256 KiB stack, with room left for the caller's own frames.
inline constexpr unsigned kMaxDepth = 512;

inline constexpr const char kUnsupportedType[] = "unsupported type for the accelerator";
inline constexpr const char kKeyNotStr[] = "dict keys must be str for the accelerator";
inline constexpr const char kIntOutOfRange[] = "int out of accelerator range";
inline constexpr const char kFloatOutOfRange[] = "float outside accelerator range";
inline constexpr const char kDepthRefusal[] = "nesting too deep for the accelerator";

// The work of json_dumps once `value` is bound: a new str holding its compact JSON text, or a
// failure (one of the refusals above, an interpreter error, or an internal failure).
Result<Ref> dumps(PyObject* value);

}  // namespace quoril::json
