// The search for the blank line ("\r\n\r\n") that ends a section's head: a block kernel
// compiled per instruction set, with no preparation, for the many short heads of a form. This
// header needs no Python, so the kernels can be compiled and compared on their own.
#pragma once

#include "cpu_features.hpp"

#include <cstddef>

namespace quoril::multipart {

// Offset of the first "\r\n\r\n" in text[0, length), or static_cast<std::size_t>(-1) when
// there is none. The kernel may read (never use) the bytes text[length, readable), which must
// be readable; readable >= length. Each candidate costs one comparison of four bytes, so any
// text is searched in linear time.
using BlankLineFinder = std::size_t (*)(const unsigned char* text, std::size_t length,
                                        std::size_t readable) noexcept;

// The kernel of an instruction set, or null when this build or this processor cannot run it.
BlankLineFinder blank_line_finder(Isa isa) noexcept;

// The kernel of the widest instruction set this processor runs; chosen on first use.
BlankLineFinder best_blank_line_finder() noexcept;

}  // namespace quoril::multipart
