// The exact JSON text of one string, one integer or one float.
#pragma once

#include "json/output_buffer.hpp"
#include "json/string_writer.hpp"

#include <cstddef>
#include <cstdint>

namespace quoril::json {

void write_json_int(OutputBuffer& out, std::int64_t value);

// Appends the text of `value` and returns true when it lies in the accepted range (the two zeros
// and magnitudes from 0.0001 up to, not including, 1e16); otherwise appends nothing and
// returns false.
// The digits are the shortest that read back as `value`. When two such digit strings are equally
// near the value, the larger one is written. Python's repr takes the even one there, so for
// those values alone the text differs from json.dumps, and tests compare it with an oracle
// that follows this rule.
bool write_json_float(OutputBuffer& out, double value);

}  // namespace quoril::json
