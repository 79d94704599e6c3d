// The multipart section splitter: (head, payload) pairs of every section after a delimiter.
#pragma once

#include "failure.hpp"
#include "ref.hpp"

#include <string_view>

namespace quoril::multipart {

inline constexpr const char kEmptyDelimiter[] = "empty multipart delimiter";

// A new list of (head, payload) tuples of bytes, or the refusal for an empty delimiter.
Result<Ref> split_sections(std::string_view body, std::string_view delimiter);

}  // namespace quoril::multipart
