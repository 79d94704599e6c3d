// The small ints known by address: the interpreter's shared objects of -5 to 256 and their text.
#pragma once

#include "python.hpp"
#include "ref.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace quoril::json {

inline constexpr long kLowestSmallInt = -5;
inline constexpr long kHighestSmallInt = 256;

// The decimal text of each small int, from the lowest up, and a comma after it (no text is
// longer than three bytes), so that a list writes an element and its comma with one store.
struct SmallIntText {
  char bytes[4];
  unsigned char length;
};
constexpr std::array<SmallIntText, kHighestSmallInt - kLowestSmallInt + 1> make_small_int_texts() {
  std::array<SmallIntText, kHighestSmallInt - kLowestSmallInt + 1> texts{};
  for (long value = kLowestSmallInt; value <= kHighestSmallInt; ++value) {
    SmallIntText& text = texts[static_cast<std::size_t>(value - kLowestSmallInt)];
    char digits[4] = {};
    long magnitude = value < 0 ? -value : value;
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) text.bytes[text.length++] = '-';
    while (count > 0) text.bytes[text.length++] = digits[--count];
    text.bytes[text.length] = ',';
  }
  return texts;
}
inline constexpr auto kSmallIntTexts = make_small_int_texts();
static_assert(kSmallIntTexts[0].length == 2 && kSmallIntTexts[0].bytes[0] == '-' &&
              kSmallIntTexts[0].bytes[1] == '5');
static_assert(kSmallIntTexts[261].length == 3 && kSmallIntTexts[261].bytes[0] == '2' &&
              kSmallIntTexts[261].bytes[2] == '6' && kSmallIntTexts[261].bytes[3] == ',');

// The interpreter's shared objects of the small ints (-5 to 256 in CPython), when they lie in one
// array at a power-of-two stride: an int at such an address is known by the address alone,
// with no interpreter call. The table holds a reference to each object for the life of the
// process, so no other object can ever take one of those addresses.
class SmallInts {
 public:
  static constexpr long kLowest = kLowestSmallInt;
  static constexpr long kHighest = kHighestSmallInt;
  static constexpr std::size_t kCount = kHighest - kLowest + 1;

  // The one table, found when it is first needed; empty when the objects are not laid out so.
  static const SmallInts& get() {
    static const SmallInts* const table = new SmallInts();  // never destroyed
    return *table;
  }

  // Where the objects lie, as a value a walk keeps a copy of (so that a lookup reads nothing
  // but its own fields and the texts).
  struct Span {
    std::uintptr_t first = 0;
    std::uintptr_t size = 0;  // 0: no address is in the table
    std::uintptr_t stride_mask = 0;
    int shift = 0;

    // The text of `value` when it is one of the objects, else null.
    const SmallIntText* find_text(PyObject* value) const noexcept {
      const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(value) - first;
      if (offset >= size || (offset & stride_mask) != 0) return nullptr;
      return &kSmallIntTexts[offset >> shift];
    }
    // The same, as its bytes; `length` gets its length.
    const char* find(PyObject* value, std::size_t& length) const noexcept {
      const SmallIntText* const text = find_text(value);
      if (text == nullptr) return nullptr;
      length = text->length;
      return text->bytes;
    }
  };
  const Span& span() const noexcept { return span_; }

 private:
  SmallInts() {
    for (std::size_t i = 0; i < kCount; ++i) {
      PyObject* object = PyLong_FromLong(kLowest + static_cast<long>(i));
      if (object == nullptr) {
        PyErr_Clear();  // only a speed-up is lost
        return;
      }
      objects_[i] = Ref::steal(object);
    }
    const auto address = [this](std::size_t i) {
      return reinterpret_cast<std::uintptr_t>(objects_[i].get());
    };
    const std::uintptr_t stride = address(1) - address(0);
    if (stride == 0 || (stride & (stride - 1)) != 0 || stride >= (std::uintptr_t{1} << 16)) return;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (address(i) != address(0) + i * stride) return;
      // Shared: the interpreter hands out this same object for the value every time.
      PyObject* again = PyLong_FromLong(kLowest + static_cast<long>(i));
      const bool same = again == objects_[i].get();
      Py_XDECREF(again);
      if (!same) {
        PyErr_Clear();
        return;
      }
    }
    span_.first = address(0);
    span_.stride_mask = stride - 1;
    span_.shift = std::countr_zero(stride);
    span_.size = kCount * stride;
  }

  Ref objects_[kCount];
  Span span_;
};

}  // namespace quoril::json
