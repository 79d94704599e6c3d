// The multipart section splitter: (head, payload) pairs of every section after a delimiter.
#pragma once

#include "failure.hpp"
#include "ref.hpp"

#include <string_view>

namespace quoril::multipart {

inline constexpr const char kEmptyDelimiter[] = "empty multipart delimiter";

// A new list of (head, payload) tuples of bytes, or the refusal for an empty delimiter.
// `body_object` and `delimiter_object` are the bytes objects (or subclasses) whose bytes `body`
// and `delimiter` view; where the search hands over, the rest is found by the interpreter's own
// bytes.split or bytes.find on them.
Result<Ref> split_sections(PyObject* body_object, std::string_view body, PyObject* delimiter_object,
                           std::string_view delimiter);

}  // namespace quoril::multipart
