// The JSON value encoder: a depth-first walk that appends compact JSON text to one buffer.
#pragma once

#include "failure.hpp"
#include "python.hpp"
#include "ref.hpp"

#include <cstddef>
#include <vector>

namespace quoril::json {

class OutputBuffer;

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

// A str that goes into the result at `offset` of the buffer's text, between the bytes before and
// after it, rather than being written into the text.
struct Insertion {
  std::size_t offset;
  Ref str;
};

// A new str holding the buffer's UTF-8 text with the insertions (in order of offset) put in. A
// long text may be decoded in pieces, in which case the buffer's memory is freed before the
// pieces are joined.
Ref make_str(OutputBuffer& out, std::vector<Insertion>& insertions);

}  // namespace quoril::json
