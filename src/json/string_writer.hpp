// The exact JSON text of one string, and the escape kernels behind it.
#pragma once

#include "cpu_features.hpp"
#include "json/output_buffer.hpp"

#include <cstddef>
#include <cstdint>

namespace quoril::json {

// Appends `text` (well-formed UTF-8) as a quoted JSON string; escapes only '"', '\\' and
// bytes below 0x20, and copies everything else as it is. Reports where it wrote bytes from 0x80
// up to out.note_non_ascii().
void write_json_string(OutputBuffer& out, const char* text, std::size_t length);

// As above, written at `at`, a position in out's text past which nothing was written (see
// OutputBuffer::room_at); returns the end, with at least one byte of room after it.
char* write_json_string(OutputBuffer& out, char* at, const char* text, std::size_t length);

// The code points (UCS-4) of a str read a chunk at a time, for strs too long to be worth the
// interpreter's UTF-8 form: what they hold, and their escaped text as code points (the units of
// the narrowest of UCS-1, UCS-2 and UCS-4 that holds them all, which the interpreter makes a str
// of fastest). Kernels per instruction set, all giving the same results; the table for `isa` is
// null where escape_kernel_for(isa) is.
struct CodePointScan {
  bool needs_escape;  // one is below U+0020, '"' or '\\'
  bool surrogate;     // one is a surrogate, which UTF-8 cannot encode
  std::uint32_t widest;
};
struct CodePointKernels {
  CodePointScan (*scan)(const std::uint32_t* code_points, std::size_t count) noexcept;
  // Each writes to `dst`, which has room for 6 * count + 8 units, and returns the end; the
  // narrower ones take only code points that fit their units.
  std::uint32_t* (*escape32)(std::uint32_t* dst, const std::uint32_t* code_points,
                             std::size_t count) noexcept;
  std::uint16_t* (*escape16)(std::uint16_t* dst, const std::uint32_t* code_points,
                             std::size_t count) noexcept;
  std::uint8_t* (*escape8)(std::uint8_t* dst, const std::uint32_t* code_points,
                           std::size_t count) noexcept;
  // The bytes the code points take in UTF-8 (an escape counted as one), none a surrogate.
  std::size_t (*utf8_bytes)(const std::uint32_t* code_points, std::size_t count) noexcept;
};
const CodePointKernels* code_point_kernels_for(Isa isa) noexcept;
// The kernels for best_isa().
const CodePointKernels& code_point_kernels() noexcept;

// Whether any of `length` bytes of text needs an escape ('"', '\\' or below 0x20).
bool needs_json_escape_in(const char* text, std::size_t length) noexcept;

// Offset of the first byte from 0x80 up at or after `from`, or `length` when there is none.
std::size_t find_non_ascii(const char* text, std::size_t from, std::size_t length) noexcept;

// An escape kernel writes the escaped form of `length` bytes to `dst`, which has room for
// 6 * length + 32 bytes, and returns the end of what it wrote; it sets `non_ascii` when any of
// the bytes is 0x80 or above and leaves it alone otherwise. All kernels write the same bytes.
using EscapeKernel = char* (*)(char* dst, const char* src, std::size_t length,
                               bool& non_ascii) noexcept;

// The byte-by-byte kernel: the reference the others are checked against.
char* escape_portable(char* dst, const char* src, std::size_t length, bool& non_ascii) noexcept;

// The kernel written for `isa`, or null when this build has none for it or this processor
// cannot run it (isa_available). Tests use it to check each kernel; the writer uses the one for
// best_isa().
EscapeKernel escape_kernel_for(Isa isa) noexcept;

}  // namespace quoril::json
