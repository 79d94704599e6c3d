// The exact JSON text of one string, one integer or one float.
#pragma once

#include "json/output_buffer.hpp"

#include <cstddef>
#include <cstdint>

namespace quoril::json {

// Appends `text` (well-formed UTF-8) as a quoted JSON string; escapes only '"', '\\' and
// bytes below 0x20, and copies everything else as it is.
void write_json_string(OutputBuffer& out, const char* text, std::size_t length);

void write_json_int(OutputBuffer& out, std::int64_t value);

// Appends the text of `value` and returns true when it lies in the accepted range (the two zeros
// and magnitudes from 0.0001 up to, not including, 1e16); otherwise appends nothing and
// returns false.
// The digits are the shortest that read back as `value`. When two such digit strings are equally
// near the value, the larger one is written. Python's repr takes the even one there, so for
// those values alone the text differs from json.dumps, and tests compare it with an oracle
// that follows this rule.
bool write_json_float(OutputBuffer& out, double value);

// Offset of the first byte from 0x80 up at or after `from`, or `length` when there is none.
std::size_t find_non_ascii(const char* text, std::size_t from, std::size_t length) noexcept;

// Escape kernels, exposed so that tests can check each against the portable one. Each writes
// the escaped form of `length` bytes to `dst`, which has room for 6 * length + 32 bytes, and
// returns the end of what it wrote.
char* escape_portable(char* dst, const char* src, std::size_t length) noexcept;
char* escape_sse2(char* dst, const char* src, std::size_t length) noexcept;
// Needs a processor with AVX2; the encoder uses it only where the processor has it.
char* escape_avx2(char* dst, const char* src, std::size_t length) noexcept;

}  // namespace quoril::json
