// The result str: the walk's UTF-8 text, with the strs it inserted put in, made into one str.
#pragma once

#include "python.hpp"
#include "ref.hpp"

#include <cstddef>
#include <vector>

namespace quoril::json {

class OutputBuffer;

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

// Whether all text beyond ASCII is written into the result str in place: where this build
// re-encodes with the 64-byte kernels and strs are written so (see result_str.cpp).
bool all_written_in_place();

}  // namespace quoril::json
