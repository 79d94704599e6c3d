// The walk's state and its inline steps (class Encoder), shared by the walk (encoder.cpp) and
// the writers of the strs it hands over (planned_strs.cpp).
#pragma once

#include "attributes.hpp"
#include "failure.hpp"
#include "json/encoder.hpp"
#include "json/key_cache.hpp"
#include "json/output_buffer.hpp"
#include "json/result_str.hpp"
#include "json/scalars.hpp"
#include "json/small_ints.hpp"
#include "json/str_layout.hpp"
#include "json/str_route.hpp"
#include "json/string_writer.hpp"
#include "python.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quoril::json {

// What this process can do for the route of a str (str_route.hpp), found on first use.
const RouteMachine& route_machine();

// How a long list's elements are fetched and written (write_long_list), by its first element.
enum class LongList : unsigned char {
  // Fetched one at a time, as each one's turn comes:
  kInts,    // an int: taken as a list of ints, whose objects (small, and laid out in the order
            // they were made) are left to the processor's own prefetching
  kDicts,   // a dict: a dict's own entries are what its writing waits for; a dict is looked
            // for before the scalars (20,000 empty dicts: 3.6 to 2.7 ns each)
  kInline,  // None, a bool or anything else not below: the literals are shared objects
  // Each block fetched, and its elements asked for, while the block before it is written:
  kRows,  // a list or a tuple, whose first elements are asked for too
  // (A str or a float: write_fetched_list.)
};

// References: the walk reads every container, element, key and item as borrowed. The caller
// holds the value for the whole call and each container holds its contents, and nothing in the
// walk can change them: it never runs Python code and never lets go of the interpreter lock
// (none of the interpreter calls it makes runs Python code, and the garbage collector only
// runs from the interpreter loop, since 3.12). Taking and dropping a reference per object would
// cost two calls each through the stable ABI, about a third of the time per element.
//
// The text goes straight to the buffer's memory through a cursor that each step takes and
// returns (null for a failure), so that it stays in a register across the interpreter calls of a
// walk rather than going through memory at every byte written; a writer that takes the buffer
// itself gets the cursor handed over with set_cursor() and gives it back with cursor(). Every
// step that writes a value leaves at least one byte of room after it, so that the comma or the
// bracket that follows a value needs no check of its own.
class Encoder {
 public:
  // Writes the JSON text of `value` at `at`; returns the end, or null with `failure_` saying why
  // (the buffer then holds garbage). Scalars of the exact built-in types are handled inline;
  // everything else goes out of line.
  QUORIL_ALWAYS_INLINE char* encode_value(PyObject* value, unsigned depth, char* at) {
    PyTypeObject* type = Py_TYPE(value);
    // The exact built-in types first: each decides exactly as the ordered tests would.
    if (type == &PyUnicode_Type) return write_str_value(value, at);
    if (type == &PyLong_Type) return encode_int(value, at);
    if (type == &PyFloat_Type) return encode_exact_float(value, at);
    if (type == &PyList_Type) return encode_list(value, depth, at);
    if (type == &PyDict_Type) return encode_dict(value, depth, at);
    if (value == Py_None) return write_literal(at, "null\0", 4);
    if (type == &PyBool_Type) return write_bool(value, out_.room_at(at, 8));
    return encode_other(value, type, depth, at);
  }

  OutputBuffer& out() noexcept { return out_; }
  std::vector<Insertion>& insertions() noexcept { return insertions_; }
  // Frees the key cache once the walk is over, before the result is made: the result can then
  // take its memory, and less of what the call leaves free is handed back to the system and
  // faulted in again by the next call.
  void drop_key_cache() noexcept { key_cache_.reset(); }
  Failure take_failure() { return std::move(*failure_); }

 private:
  char* encode_other(PyObject* value, PyTypeObject* type, unsigned depth, char* at);
  char* encode_long(PyObject* value, char* at);
  char* encode_float(PyObject* value, char* at);
  char* encode_list(PyObject* list, unsigned depth, char* at);
  template <bool kNestedInline>
  char* write_list(PyObject* list, unsigned depth, char* at);
  template <LongList kKind>
  QUORIL_NOINLINE char* write_long_list(PyObject* list, unsigned depth, char* at);
  char* write_fetched_list(PyObject* list, unsigned depth, char* at);
  template <LongList kKind>
  char* write_element(PyObject* element, unsigned depth, char* at, IntRunWriter& ints,
                      Py_ssize_t later);
  // Elements `first` to first + count - 1 of a long list of ints, and the loops that write them.
  char* write_int_block(PyObject* list, Py_ssize_t first, Py_ssize_t count, unsigned depth,
                        char* at, IntRunWriter& ints, int& run);
  template <int kCount, bool kPositive>
  QUORIL_NOINLINE char* write_int_run(PyObject* list, Py_ssize_t first, Py_ssize_t& j,
                                      Py_ssize_t count, unsigned depth, char* at,
                                      IntRunWriter& ints, int& run);
  char* write_other_element(PyObject* element, unsigned depth, char* at, IntRunWriter& ints,
                            Py_ssize_t later);
  // Reserves the room that `later` more elements of a long list may take after `at`.
  QUORIL_ALWAYS_INLINE char* reserve_elements(char* at, Py_ssize_t later) {
    if (at == nullptr) return nullptr;
    return out_.room_at(at, static_cast<std::size_t>(later) * kElementRoom + 1);
  }
  char* encode_tuple(PyObject* tuple, unsigned depth, char* at);
  char* encode_dict(PyObject* dict, unsigned depth, char* at) {
    return write_dict(dict, PyDict_Size(dict), depth, at);
  }
  // A dict of `expected` entries (PyDict_Size).
  char* write_dict(PyObject* dict, Py_ssize_t expected, unsigned depth, char* at);
  // Writes the UTF-8 form of a str (value or key); null with the failure set if it has none.
  char* write_str(PyObject* str, char* at);
  // A str of the exact type as a value. What its header says (StrHeader::facts, read with no
  // call) decides its route (str_route.hpp); an ASCII one is its UTF-8 form.
  QUORIL_ALWAYS_INLINE char* write_str_value(PyObject* str, char* at) {
    const StrHeader::AsciiText ascii = str_header_.ascii_text(str);
    if (ascii.text != nullptr) return write_json_string(out_, at, ascii.text, ascii.length);
    return write_other_str(str, at, true);
  }
  // A str value or key, of str or a subclass, not read as ASCII in place.
  char* write_other_str(PyObject* str, char* at, bool exact_value);
  // A str value or key beyond ASCII, by its plan; `facts` (completed here) by reference, since a
  // copy of the fields just written costs a stalled load.
  char* write_planned_str(PyObject* str, StrFacts& facts, char* at);
  char* write_long_str(PyObject* str, char* at);
  char* write_fresh_str(PyObject* str, char* at);
  char* write_code_points(PyObject* str, char* at);
  template <class Unit>
  char* write_utf8_units(PyObject* str, char* (*kernel)(char*, const Unit*, std::size_t) noexcept,
                         const Unit* units, std::size_t count, char* at);
  // A new str of the escaped text of `count` code points, none of them above `widest`; null
  // with the interpreter's error pending if it cannot be made.
  Ref escaped_chunk(const std::uint32_t* code_points, std::size_t count, std::uint32_t widest);
  // The key and the colon after it, after a comma when `comma` is set; leaves kElementRoom
  // bytes of room after it, for write_item.
  char* write_key(PyObject* key, bool comma, char* at);
  char* write_item(PyObject* item, unsigned depth, char* at);

  // The text of `value` at `at` (with room made for it) when it is one of the small ints
  // known by address, and its end; else null, and nothing written.
  QUORIL_ALWAYS_INLINE char* write_small_int(PyObject* value, char* at) {
    std::size_t length = 0;
    const char* const text = small_ints_.find(value, length);
    if (text == nullptr) return nullptr;
    at = out_.room_at(at, 4 + 1);
    std::memcpy(at, text, 4);
    return at + length;
  }
  // The small ints by address; the rest out of line.
  QUORIL_ALWAYS_INLINE char* encode_int(PyObject* value, char* at) {
    if (char* const end = write_small_int(value, at)) return end;
    return encode_long(value, at);
  }
  // An int other than a small one. An int the call cannot read as a signed 64-bit integer
  // comes back as -1, which is a small int: anything else that does is looked at out of line.
  QUORIL_ALWAYS_INLINE char* write_int(PyObject* value, char* at) {
    if (char* const end = write_small_int(value, at)) return end;
    const Py_ssize_t number = PyLong_AsSsize_t(value);
    if (number == -1) [[unlikely]]
      return write_minus_one(at);
    at = out_.room_at(at, kIntTextRoom + 1);
    return write_int_text(at, number);
  }
  char* write_minus_one(char* at);

  // PyFloat_AsDouble cannot fail on an object of the exact type.
  QUORIL_ALWAYS_INLINE char* encode_exact_float(PyObject* value, char* at) {
    at = out_.room_at(at, kFloatTextRoom);
    char* const end = write_float_text(at, PyFloat_AsDouble(value), float_digits_);
    if (end == nullptr) [[unlikely]]
      return refuse(kFloatOutOfRange);
    return end;
  }

  // true or false, at `at`, which has room for 8 bytes: with no branch, since a list's bools
  // seldom come in a pattern.
  QUORIL_ALWAYS_INLINE static char* write_bool(PyObject* value, char* at) {
    static constexpr char kTexts[2][8] = {"false", "true"};
    const bool truth = value == Py_True;
    std::memcpy(at, kTexts[truth], 8);
    return at + 5 - truth;
  }

  // The bytes of a literal, at most 8.
  QUORIL_ALWAYS_INLINE char* write_literal(char* at, const char (&text)[6], std::size_t length) {
    at = out_.room_at(at, 8);
    std::memcpy(at, text, 6);
    return at + length;
  }

  QUORIL_COLD QUORIL_NOINLINE char* refuse(const char* message) {
    failure_.emplace(Failure::type_error(message));
    return nullptr;
  }
  QUORIL_COLD QUORIL_NOINLINE char* fail_with_pending() {
    failure_.emplace(take_pending_failure());
    return nullptr;
  }

  // How many elements of a long list are fetched at a time (see write_long_list), how far ahead
  // the first element of a list among them is asked for, and from how many elements on a list
  // counts as long.
  static constexpr Py_ssize_t kBlock = 16;
  static constexpr Py_ssize_t kNear = kBlock / 2;
  static constexpr Py_ssize_t kLongList = 2 * kBlock;
  // A long list of ints is written kIntBlock elements at a time: a block costs a call of the
  // loop of its run (write_int_run), which shows at 16 small ints (2.3 ns an int, 2.1 at 64).
  static constexpr Py_ssize_t kIntBlock = 4 * kBlock;
  // The loops of runs of ints are kept by count, 0 to 19, and then those of positive runs.
  static constexpr int kPositiveRun = 20;
  // The room a long list keeps for each element: the comma and the longest text of a scalar.
  static constexpr std::size_t kElementRoom =
      1 + (kFloatTextRoom > kIntTextRoom + 1 ? kFloatTextRoom : kIntTextRoom + 1);
  static_assert(kElementRoom >= 1 + 8);  // a literal's stores
  // Only lists this near the top fetch ahead: the stack that a nesting to the depth limit takes
  // grows by little more than the frames of this many.
  static constexpr unsigned kFetchAheadDepth = 32;
  static_assert(kFetchAheadDepth < kMaxDepth);  // a long list's element is never too deep

  // Made once a call has written enough keys for it to pay.
  static constexpr unsigned kKeysBeforeCache = 64;
  // A long str is read kLongStrChunk characters at a time (write_long_str).
  static constexpr Py_ssize_t kLongStrChunk = 2048;
  struct LongStrScratch {
    std::uint32_t code_points[kLongStrChunk];
    // The escaped text, in units of one, two or four bytes: an escape is at most six.
    alignas(std::uint32_t) unsigned char escaped[(6 * kLongStrChunk + 8) * 4];
  };

  const SmallInts::Span small_ints_ = SmallInts::get().span();
  const StrHeader str_header_ = StrHeader::get();  // a copy: read at every str
  const FloatDigits float_digits_ = best_float_digits();
  OutputBuffer out_;
  std::optional<Failure> failure_;
  std::unique_ptr<KeyCache> key_cache_;
  unsigned keys_written_ = 0;
  std::vector<Insertion> insertions_;
  const RouteMachine machine_ = route_machine();
  std::size_t long_characters_ = 0;  // of the strs that count as long (counts_as_long)
  // Made on the first long str (write_long_str), and the pieces of the one being written.
  std::unique_ptr<LongStrScratch> scratch_;
  std::vector<Ref> long_str_pieces_;
};

}  // namespace quoril::json
