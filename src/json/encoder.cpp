// The walk over a Python value: type dispatch, containers, and the guards against mutation.
#include "json/encoder.hpp"

#include "attributes.hpp"
#include "json/kept_memory.hpp"

#include "json/output_buffer.hpp"
#include "json/result_text.hpp"
#include "json/scalars.hpp"
#include "json/str_layout.hpp"
#include "json/str_route.hpp"
#include "json/string_writer.hpp"
#include "ref.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace quoril::json {

bool all_written_in_place();

namespace {

// Asks for the cache line at `address` ahead of its use; a hint only.
inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#elif defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  static_cast<void>(address);
#endif
}

// The written text of recent dict keys, by object: documents repeat the same key objects (a
// decoder shares them, classes and literals intern them), and a hit replaces an interpreter
// call and an escape scan with one copy. An address identifies its key for the whole call,
// since no object is freed while the walk runs (see below).
//
// Direct-mapped. The keys and the texts are kept in two arrays, so that a lookup reads the
// text's line in parallel with the key's rather than after it; only the keys are cleared.
class KeyCache {
 public:
  static constexpr std::size_t kLongestText = 48;  // quotes and the colon included

  // The cached text of `key`, or null; the text can be copied as one block of kLongestText.
  const char* find(PyObject* key, std::size_t& length) const noexcept {
    const std::size_t index = slot_index(key);
    if (keys_[index] != key) return nullptr;
    length = texts_[index].length;
    return texts_[index].bytes;
  }

  // Requests the lines that find(key) will read.
  void prefetch(PyObject* key) const noexcept {
    const std::size_t index = slot_index(key);
    quoril::json::prefetch(&keys_[index]);
    quoril::json::prefetch(&texts_[index]);
  }

  // Only ASCII texts are kept, so that a hit has nothing to report to the buffer's record of
  // non-ASCII text; keys beyond ASCII are rare.
  void insert(PyObject* key, const char* text, std::size_t length) noexcept {
    if (length > kLongestText) return;
    const std::size_t index = slot_index(key);
    std::memcpy(texts_[index].bytes, text, length);
    texts_[index].length = length;
    keys_[index] = key;
  }

 private:
  static constexpr std::size_t kSlotBits = 10;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

  // One cache line each.
  struct alignas(64) Text {
    char bytes[kLongestText];
    std::size_t length;
  };

  static std::size_t slot_index(PyObject* key) noexcept {
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
  }

  PyObject* keys_[kSlots] = {};
  Text texts_[kSlots];
};

constexpr long kLowestSmallInt = -5;
constexpr long kHighestSmallInt = 256;

// The decimal text of each small int, from the lowest up.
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
  }
  return texts;
}
constexpr auto kSmallIntTexts = make_small_int_texts();
static_assert(kSmallIntTexts[0].length == 2 && kSmallIntTexts[0].bytes[0] == '-' &&
              kSmallIntTexts[0].bytes[1] == '5');
static_assert(kSmallIntTexts[261].length == 3 && kSmallIntTexts[261].bytes[0] == '2' &&
              kSmallIntTexts[261].bytes[2] == '6');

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

    // The text of `value` when it is one of the objects, else null; `length` gets its length.
    const char* find(PyObject* value, std::size_t& length) const noexcept {
      const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(value) - first;
      if (offset >= size || (offset & stride_mask) != 0) return nullptr;
      const SmallIntText& text = kSmallIntTexts[offset >> shift];
      length = text.length;
      return text.bytes;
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

// Inserted strs are joined with the text when they hold at least one character for this many
// bytes of text; fewer are written into the text (make_str). While the walk runs, long strs are
// put in while they hold one character for RouteLimits::kLongShare bytes of text (a looser
// bound, since those written as UTF-8 take up to four bytes a character).
constexpr std::size_t kInsertedShare = 8;

// What this process can do for the route of a str (str_route.hpp), found on first use.
const RouteMachine& route_machine() {
  static const RouteMachine machine = [] {
    const StrHeader& header = StrHeader::get();
    RouteMachine found;
    found.header_read = header.header_read();
    found.units_read = header.units_readable();
    found.result_in_place = all_written_in_place();
    return found;
  }();
  return machine;
}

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
    if (type == &PyBool_Type) {
      return value == Py_True ? write_literal(at, "true\0", 4) : write_literal(at, "false", 5);
    }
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
  char* write_long_list(PyObject* list, unsigned depth, char* at);
  char* write_int_list(PyObject* list, unsigned depth, char* at);
  char* encode_tuple(PyObject* tuple, unsigned depth, char* at);
  char* encode_dict(PyObject* dict, unsigned depth, char* at);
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
  // The key and the colon after it, after a comma when `comma` is set.
  char* write_key(PyObject* key, bool comma, char* at);

  // The small ints by address; the rest out of line.
  QUORIL_ALWAYS_INLINE char* encode_int(PyObject* value, char* at) {
    std::size_t length = 0;
    if (const char* text = small_ints_.find(value, length)) {
      at = out_.room_at(at, 4 + 1);
      std::memcpy(at, text, 4);
      return at + length;
    }
    return encode_long(value, at);
  }
  // The whole of an int's writing, for the loops that meet ints by the thousand (the
  // interpreter's call to read it is the one call left). An int the call cannot read as a
  // signed 64-bit integer comes back as -1, which is a small int: anything else that does is
  // looked at out of line.
  QUORIL_ALWAYS_INLINE char* write_int(PyObject* value, char* at, IntRunWriter* run = nullptr) {
    std::size_t length = 0;
    if (const char* text = small_ints_.find(value, length)) {
      at = out_.room_at(at, 4 + 1);
      std::memcpy(at, text, 4);
      return at + length;
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1) [[unlikely]]
      return write_minus_one(overflow, at);
    at = out_.room_at(at, kIntTextRoom + 1);
    return run != nullptr ? run->write(at, number) : write_int_text(at, number);
  }
  char* write_minus_one(int overflow, char* at);

  // PyFloat_AsDouble cannot fail on an object of the exact type.
  QUORIL_ALWAYS_INLINE char* encode_exact_float(PyObject* value, char* at) {
    at = out_.room_at(at, kFloatTextRoom);
    char* const end = write_float_text(at, PyFloat_AsDouble(value), float_digits_);
    if (end == nullptr) [[unlikely]]
      return refuse(kFloatOutOfRange);
    return end;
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

  // How far ahead of its turn a long list's element is fetched (see write_long_list), and from
  // how many elements on a list counts as long.
  static constexpr Py_ssize_t kAhead = 16;
  static constexpr Py_ssize_t kNear = 6;
  static constexpr Py_ssize_t kLongList = 2 * kAhead;
  // Only lists this near the top fetch ahead: the stack that a nesting to the depth limit takes
  // grows by little more than the frames of this many.
  static constexpr unsigned kFetchAheadDepth = 32;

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

constexpr unsigned long kStrFlag = Py_TPFLAGS_UNICODE_SUBCLASS;
constexpr unsigned long kIntFlag = Py_TPFLAGS_LONG_SUBCLASS;
constexpr unsigned long kListFlag = Py_TPFLAGS_LIST_SUBCLASS;
constexpr unsigned long kTupleFlag = Py_TPFLAGS_TUPLE_SUBCLASS;
constexpr unsigned long kDictFlag = Py_TPFLAGS_DICT_SUBCLASS;

// The rest of the ordered tests (str, int, float, list, tuple, dict), subclasses by their flags.
QUORIL_HOT char* Encoder::encode_other(PyObject* value, PyTypeObject* type, unsigned depth,
                                       char* at) {
  const unsigned long flags = PyType_GetFlags(type);
  if (flags & kStrFlag) {
    return write_other_str(value, at, false);
  }
  if (flags & kIntFlag) return encode_long(value, at);
  if (PyType_IsSubtype(type, &PyFloat_Type)) return encode_float(value, at);
  if (flags & kListFlag) return encode_list(value, depth, at);
  if (flags & kTupleFlag) return encode_tuple(value, depth, at);
  if (flags & kDictFlag) return encode_dict(value, depth, at);
  return refuse(kUnsupportedType);
}

QUORIL_HOT QUORIL_NOINLINE char* Encoder::write_str(PyObject* str, char* at) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &length);
  if (text == nullptr) [[unlikely]]
    return fail_with_pending();
  return write_json_string(out_, at, text, static_cast<std::size_t>(length));
}

QUORIL_NOINLINE char* Encoder::write_other_str(PyObject* str, char* at, bool exact_value) {
  StrFacts facts = str_header_.facts(str, true);
  facts.joinable = may_join(machine_, exact_value, facts.length, facts.width);
  if (plain_form(facts)) return write_str(str, at);
  return write_planned_str(str, facts, at);
}

QUORIL_NOINLINE char* Encoder::write_planned_str(PyObject* str, StrFacts& facts, char* at) {
  str_header_.complete(str, facts);
  if (counts_as_long(machine_, facts)) long_characters_ += facts.length;
  switch (plan(machine_, facts, TextSoFar{out_.offset_of(at), long_characters_})) {
    case StrPlan::kForm:
      break;
    case StrPlan::kUnits:
      return write_fresh_str(str, at);
    case StrPlan::kCodePoints:
      return write_code_points(str, at);
    case StrPlan::kPieces:
      return write_long_str(str, at);
  }
  return write_str(str, at);
}

// A str beyond ASCII that has no UTF-8 form yet (a value, a key, or a subclass's). Making the
// form costs the interpreter 2 to 12 ns a character where ASCII and other characters alternate
// (a branch per character on its kind, mispredicted), more than json.dumps takes to copy the
// str; and the form then stays with the str, as big again as its text. So its characters are
// read in place (StrHeader::units) and written as UTF-8 here by the best kernel this processor
// runs, and the str is left without one: where the processor compresses bytes in one step
// (ReencodeKernels::compressing) about as fast as a form is copied, elsewhere still faster than
// json.dumps writes it. Where they cannot be read in place, a short str that switches often has
// its code points read (PyUnicode_AsUCS4, into the stack) and written so, and the rest get the
// interpreter's form (write_str), which later calls copy. A lone surrogate goes to write_str
// too, which raises the interpreter's UnicodeEncodeError.
QUORIL_NOINLINE char* Encoder::write_fresh_str(PyObject* str, char* at) {
  const ReencodeKernels& kernels = reencode_kernels();
  const auto count = StrHeader::length(str);
  const StrHeader::Units units = str_header_.units(str);
  switch (units.width) {
    case 1:
      return write_utf8_units(str, kernels.utf8_from_ucs1,
                              static_cast<const std::uint8_t*>(units.data), count, at);
    case 2:
      return write_utf8_units(str, kernels.utf8_from_ucs2,
                              static_cast<const std::uint16_t*>(units.data), count, at);
    case 4:
      return write_utf8_units(str, kernels.utf8_from_ucs4,
                              static_cast<const std::uint32_t*>(units.data), count, at);
    default:
      return write_str(str, at);
  }
}

// A short str without a form whose characters are not read in place: written from its code
// points where it switches between ASCII and other characters often (RouteLimits::kSwitches).
QUORIL_NOINLINE char* Encoder::write_code_points(PyObject* str, char* at) {
  constexpr std::size_t kMost = RouteLimits::kCodePoints;
  const auto count = StrHeader::length(str);
  if (count >= kMost) return write_str(str, at);
  std::uint32_t code_points[kMost];
  if (PyUnicode_AsUCS4(str, code_points, kMost, 0) == nullptr) [[unlikely]]
    return fail_with_pending();
  // Summed over the characters on their own, which compilers vectorise.
  std::size_t switches = 0;
  for (std::size_t i = 1; i < count; ++i) {
    switches += static_cast<std::size_t>((code_points[i] < 0x80) != (code_points[i - 1] < 0x80));
  }
  if (switches < RouteLimits::kSwitches) return write_str(str, at);
  return write_utf8_units(str, reencode_kernels().utf8_from_ucs4, code_points, count, at);
}

// The characters of `str`, `count` units at `units`, as a JSON string written by `kernel`; a
// str with a surrogate goes to write_str, which raises the interpreter's error.
template <class Unit>
char* Encoder::write_utf8_units(PyObject* str,
                                char* (*kernel)(char*, const Unit*, std::size_t) noexcept,
                                const Unit* units, std::size_t count, char* at) {
  // The kernel's room, and the quotes.
  at = out_.room_at(at, 6 * count + kUtf8Slack + 2);
  char* const opening = at;
  *at++ = '"';
  char* const end = kernel(at, units, count);
  if (end == nullptr) [[unlikely]]
    return write_str(str, opening);
  out_.note_non_ascii(out_.offset_of(at), out_.offset_of(end));
  *end = '"';
  return out_.room_at(end + 1, 1);
}

// A long str that is not ASCII (StrPlan::kPieces) may go into the result as a str of
// its own, joined with the text around it, rather than as UTF-8 in the text: its UTF-8 form would
// have to be made (unless the interpreter has made it already) and then decoded again into the
// result, each costing more per character than the standard library takes for the whole
// string, where the join copies its characters as they are. They are read once, as UCS-4 a
// chunk at a time (so that the scratch stays small and warm however long the str; a str of four
// bytes a character is read where it is), to look for
// those that need an escape: a str with none goes in itself; in one with some, each chunk goes
// in as a str of its own, the chunk itself when it needs no escape and a new str of its escaped
// text when it does. A lone surrogate sends the str to write_str, which raises the
// interpreter's encoding error as for any other str. Values and keys, of str or a subclass (a
// key's colon goes into the byte of room left after the closing quote).
QUORIL_NOINLINE char* Encoder::write_long_str(PyObject* str, char* at) {
  const auto characters = StrHeader::length(str);
  if (!scratch_) scratch_.reset(new LongStrScratch);
  const CodePointKernels& kernels = code_point_kernels();
  const Py_ssize_t length = PyUnicode_GetLength(str);
  // A str of four bytes a character holds its code points: they are read where they are, with
  // no copy, and the str of a chunk that needs no escape is made only where some other chunk
  // needs one.
  const StrHeader::Units units = str_header_.units(str);
  const bool in_place = units.width == 4;
  // Which strs with escapes go into the text (below): medium ones, and those of two bytes a
  // character at any length, whose UTF-8 is written and re-encoded faster than the
  // interpreter's UTF-16 decoder makes strs of their escaped chunks (1,000 keys of 1,024 CJK
  // characters, an escape every 80: 0.75x the time of json.dumps against 1.19x; 1,000 values of
  // 300: 0.79x against 1.12x). Those of one byte and long ones of four are faster as pieces.
  const bool escaped_in_text =
      reencode_kernels().compressing && (characters < RouteLimits::kLong || units.width == 2);
  // A medium one whose form is made and needs escapes goes into the text as that form, which a
  // look at the form's bytes tells without reading its characters (2,000 values of 128 CJK
  // characters, an escape every 5, with forms: 2.4 ns a character at 127, 3.3 at 128 when read
  // first); a long one, or one of four bytes a character (read in place, at no cost of a copy),
  // is read first, as the look costs more than it saves where there is none (emoji values of
  // 255 characters with forms: 0.94 ns a character with it, 0.68 without).
  if (escaped_in_text && characters < RouteLimits::kLong && !in_place &&
      !str_header_.without_form(str)) {
    Py_ssize_t size = 0;
    const char* const form = PyUnicode_AsUTF8AndSize(str, &size);
    if (form == nullptr) [[unlikely]]
      return fail_with_pending();
    if (needs_json_escape_in(form, static_cast<std::size_t>(size))) {
      return write_json_string(out_, at, form, static_cast<std::size_t>(size));
    }
  }
  // The chunks as they go into the result, kept only while one of them needs escapes.
  long_str_pieces_.clear();
  bool escaped = false;
  for (Py_ssize_t begin = 0; begin < length; begin += kLongStrChunk) {
    const Py_ssize_t end = length - begin > kLongStrChunk ? begin + kLongStrChunk : length;
    const std::uint32_t* code_points = scratch_->code_points;
    Ref chunk;
    if (in_place) {
      code_points = static_cast<const std::uint32_t*>(units.data) + begin;
    } else {
      chunk = begin == 0 && end == length ? Ref::borrow(str)
                                          : Ref::steal(PyUnicode_Substring(str, begin, end));
      if (!chunk ||
          PyUnicode_AsUCS4(chunk.get(), scratch_->code_points, end - begin, 0) == nullptr) {
        return fail_with_pending();
      }
    }
    const auto count = static_cast<std::size_t>(end - begin);
    const CodePointScan found = kernels.scan(code_points, count);
    if (found.needs_escape || found.surrogate) [[unlikely]] {
      if (found.surrogate) return write_str(str, at);
      // A medium str with escapes goes into the text, where it is written faster than into a
      // str of its own of the escaped text, which the join would then copy again: one whose
      // UTF-8 form is made already as that form (a copy; 5,000 values of 65 mixed-width
      // characters, an escape every 16, with forms: 0.54x the time of json.dumps against 0.98x
      // as pieces), others as UTF-8 written from the code points read, whose escapes of two
      // bytes the kernel writes with the characters around them (fresh, against pieces: 5,000
      // values of 65 emoji, an escape every 2, 0.85x the time of json.dumps against 1.11x; of
      // 128 CJK, an escape every 5, 0.57x against 0.78x; 40,000 keys and values of 64
      // characters, one in five an emoji, an escape every 5, 0.97x against 1.66x).
      if (escaped_in_text) {
        if (!str_header_.without_form(str)) return write_str(str, at);
        // A medium str is one chunk, whose code points are read; a longer one is written from
        // its characters in place.
        if (characters < RouteLimits::kLong) {
          return write_utf8_units(str, reencode_kernels().utf8_from_ucs4, code_points, count, at);
        }
        return write_fresh_str(str, at);
      }
      chunk = escaped_chunk(code_points, count, found.widest);
      if (!chunk) return fail_with_pending();
      escaped = true;
    }
    long_str_pieces_.push_back(std::move(chunk));
  }
  at = out_.room_at(at, 2 + 1);
  *at++ = '"';
  const std::size_t offset = out_.offset_of(at);
  if (!escaped) {
    insertions_.push_back(Insertion{offset, Ref::borrow(str)});
  } else {
    for (std::size_t i = 0; i < long_str_pieces_.size(); ++i) {
      Ref& piece = long_str_pieces_[i];
      if (!piece) {  // a chunk read in place that needs no escape: the str of its characters
        const auto begin = static_cast<Py_ssize_t>(i) * kLongStrChunk;
        const Py_ssize_t end = length - begin > kLongStrChunk ? begin + kLongStrChunk : length;
        piece = begin == 0 && end == length ? Ref::borrow(str)
                                            : Ref::steal(PyUnicode_Substring(str, begin, end));
        if (!piece) return fail_with_pending();
      }
    }
    for (Ref& piece : long_str_pieces_) insertions_.push_back(Insertion{offset, std::move(piece)});
  }
  long_str_pieces_.clear();
  *at++ = '"';
  return at;
}

Ref Encoder::escaped_chunk(const std::uint32_t* code_points, std::size_t count,
                           std::uint32_t widest) {
  const CodePointKernels& kernels = code_point_kernels();
  unsigned char* const escaped = scratch_->escaped;
  // In the narrowest units that hold every character, which the interpreter copies as they are
  // (Latin-1 and UTF-16 need no decoding where no surrogate is).
  if (widest < 0x100) {
    auto* const begin = reinterpret_cast<std::uint8_t*>(escaped);
    const std::uint8_t* const end = kernels.escape8(begin, code_points, count);
    return Ref::steal(PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(begin),
                                             static_cast<Py_ssize_t>(end - begin), nullptr));
  }
  // Read in the machine's own byte order, with no byte order mark looked for.
  int byte_order = std::endian::native == std::endian::little ? -1 : 1;
  if (widest < 0x10000) {
    auto* const begin = reinterpret_cast<std::uint16_t*>(escaped);
    const std::uint16_t* const end = kernels.escape16(begin, code_points, count);
    return Ref::steal(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(begin),
                                            static_cast<Py_ssize_t>((end - begin) * 2), nullptr,
                                            &byte_order));
  }
  auto* const begin = reinterpret_cast<std::uint32_t*>(escaped);
  const std::uint32_t* const end = kernels.escape32(begin, code_points, count);
  const auto length = static_cast<Py_ssize_t>(end - begin);
  if constexpr (sizeof(wchar_t) == sizeof(std::uint32_t)) {
    // Where a wchar_t is a code point (not Windows), the interpreter makes a str of them by one
    // pass for the widest and one copy, faster than its UTF-32 decoder.
    return Ref::steal(PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(begin), length));
  } else {
    return Ref::steal(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(begin), length * 4,
                                            nullptr, &byte_order));
  }
}

// A key found in the cache was found to be a str when it was written first, earlier in the call;
// its type is looked at only on a miss.
char* Encoder::write_key(PyObject* key, bool comma, char* at) {
  if (key_cache_) {
    std::size_t length = 0;
    if (const char* text = key_cache_->find(key, length)) {
      at = out_.room_at(at, KeyCache::kLongestText + 1);
      *at = ',';
      std::memcpy(at + comma, text, KeyCache::kLongestText);
      return at + length + comma;
    }
  } else if (++keys_written_ == kKeysBeforeCache) {
    key_cache_.reset(new KeyCache);  // default-initialised: the texts are not cleared
  }
  if (Py_TYPE(key) != &PyUnicode_Type && (PyType_GetFlags(Py_TYPE(key)) & kStrFlag) == 0)
      [[unlikely]] {
    return refuse(kKeyNotStr);
  }
  at = out_.room_at(at, 1);
  *at = ',';
  at += comma;
  // An offset, not a pointer: the text may move while the key is written.
  const std::size_t begin = out_.offset_of(at);
  // A long key may go in as pieces (write_long_str), like a value: its text here is then only
  // its quotes, which must not be cached.
  const std::size_t insertions = insertions_.size();
  const StrHeader::AsciiText ascii = str_header_.ascii_text(key);
  at = ascii.text != nullptr ? write_json_string(out_, at, ascii.text, ascii.length)
                             : write_other_str(key, at, false);
  if (at == nullptr) return nullptr;
  *at++ = ':';
  if (key_cache_ && insertions_.size() == insertions &&
      (out_.non_ascii().empty() || out_.non_ascii().back().end <= begin)) {
    key_cache_->insert(key, out_.data() + begin, out_.offset_of(at) - begin);
  }
  return at;
}

QUORIL_HOT QUORIL_NOINLINE char* Encoder::encode_long(PyObject* value, char* at) {
  return write_int(value, at);
}

// The overflow flag says "does not fit in 64 bits" without the interpreter making an
// OverflowError only for it to be dropped; a failure without it (none is known for an int) is
// taken as out of range too.
QUORIL_NOINLINE char* Encoder::write_minus_one(int overflow, char* at) {
  if (overflow != 0) return refuse(kIntOutOfRange);
  if (PyObject* pending = PyErr_GetRaisedException()) {
    Py_DECREF(pending);
    return refuse(kIntOutOfRange);
  }
  at = out_.room_at(at, 2 + 1);
  std::memcpy(at, "-1", 2);
  return at + 2;
}

// A float of a subclass: its own __float__ is never called, but PyFloat_AsDouble may fail.
QUORIL_NOINLINE char* Encoder::encode_float(PyObject* value, char* at) {
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0) {
    if (PyObject* pending = PyErr_GetRaisedException()) [[unlikely]] {
      failure_.emplace(Failure::raised(Ref::steal(pending)));
      return nullptr;
    }
  }
  at = out_.room_at(at, kFloatTextRoom);
  char* const end = write_float_text(at, number, float_digits_);
  if (end == nullptr) [[unlikely]]
    return refuse(kFloatOutOfRange);
  return end;
}

// A list whose elements are lists of their own (rows of coordinates, say) has them written by
// the same loop, inlined one level deep, rather than by a call each. A long one not of dicts
// fetches its elements ahead (write_long_list); a dict's own entries are what its writing waits
// for, so records gain nothing from it and pay for the ring of fetched elements (twitter-like
// and citm_catalog measured 2-3% slower with it, canada 10% faster).
QUORIL_HOT char* Encoder::encode_list(PyObject* list, unsigned depth, char* at) {
  if (Py_SIZE(list) > kLongList && depth < kFetchAheadDepth) {
    PyTypeObject* const first = Py_TYPE(PyList_GetItem(list, 0));
    if (first == &PyLong_Type) return write_int_list(list, depth, at);
    if (first != &PyDict_Type) return write_long_list(list, depth, at);
  }
  return write_list<true>(list, depth, at);
}

// A long list that starts with an int, taken to be a list of ints: the ints are written in the
// loop itself, and their objects (small, and laid out in the order they were made) are left to
// the processor's own prefetching, which a ring of fetched elements only got in the way of.
// Anything else in it is written as in any list.
QUORIL_NOINLINE char* Encoder::write_int_list(PyObject* list, unsigned depth, char* at) {
  at = out_.room_at(at, 2);
  *at++ = '[';
  const Py_ssize_t start = Py_SIZE(list);
  IntRunWriter ints;
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t current = Py_SIZE(list);
    if (i >= (start < current ? start : current)) break;
    PyObject* const element = PyList_GetItem(list, i);
    *at = ',';
    at += i > 0;
    if (Py_TYPE(element) == &PyLong_Type) {
      at = write_int(element, at, &ints);
    } else {
      at = encode_value(element, depth + 1, at);
    }
    if (at == nullptr) return nullptr;
  }
  *at++ = ']';
  return out_.room_at(at, 1);
}

template <bool kNestedInline>
QUORIL_ALWAYS_INLINE char* Encoder::write_list(PyObject* list, unsigned depth, char* at) {
  if (depth >= kMaxDepth) [[unlikely]]
    return refuse(kDepthRefusal);
  // Room for the bracket and the byte after it.
  at = out_.room_at(at, 2);
  *at++ = '[';
  // Py_SIZE is the list's length (what PyList_Size returns) without a call per element.
  const Py_ssize_t start = Py_SIZE(list);
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t current = Py_SIZE(list);
    if (i >= (start < current ? start : current)) break;
    PyObject* element = PyList_GetItem(list, i);
    // The comma is written in any case (into the byte of room after '[' or after the element
    // before) and kept after the first element.
    *at = ',';
    at += i > 0;
    if (kNestedInline && Py_TYPE(element) == &PyList_Type && Py_SIZE(element) <= kLongList) {
      at = write_list<false>(element, depth + 1, at);
    } else {
      at = encode_value(element, depth + 1, at);
    }
    if (at == nullptr) return nullptr;
  }
  *at++ = ']';
  return out_.room_at(at, 1);
}

// Each element is fetched kAhead places ahead of its turn and its memory requested then, and so
// is the first element of an element that is a list, kNear places ahead: the loads of several
// elements then overlap, where otherwise each element would wait for its own once other work
// has pushed the value out of the cache (rows of coordinates wait for the row, its array of
// items and the numbers in turn). Each element is still fetched once. Out of line, so that the
// fetched elements take stack space only in the frames of long lists, never in those of the
// short lists that make up a deep nesting.
QUORIL_NOINLINE char* Encoder::write_long_list(PyObject* list, unsigned depth, char* at) {
  at = out_.room_at(at, 2);
  *at++ = '[';
  const Py_ssize_t start = Py_SIZE(list);
  PyObject* ahead[kAhead];
  for (Py_ssize_t i = 0; i < kAhead; ++i) {  // the list holds more than kAhead elements
    ahead[i] = PyList_GetItem(list, i);
    prefetch(ahead[i]);
  }
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t current = Py_SIZE(list);
    const Py_ssize_t bound = start < current ? start : current;
    if (i >= bound) break;
    PyObject* const element = ahead[i % kAhead];
    if (i + kAhead < bound) {
      PyObject* later = PyList_GetItem(list, i + kAhead);
      ahead[i % kAhead] = later;
      prefetch(later);
    }
    if (i + kNear < bound) {
      PyObject* soon = ahead[(i + kNear) % kAhead];
      if (Py_TYPE(soon) == &PyList_Type && Py_SIZE(soon) > 0) prefetch(PyList_GetItem(soon, 0));
    }
    *at = ',';
    at += i > 0;
    at = encode_value(element, depth + 1, at);
    if (at == nullptr) return nullptr;
  }
  *at++ = ']';
  return out_.room_at(at, 1);
}

QUORIL_HOT char* Encoder::encode_tuple(PyObject* tuple, unsigned depth, char* at) {
  if (depth >= kMaxDepth) [[unlikely]]
    return refuse(kDepthRefusal);
  at = out_.room_at(at, 2);
  *at++ = '[';
  const Py_ssize_t size = Py_SIZE(tuple);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* element = PyTuple_GetItem(tuple, i);
    *at = ',';
    at += i > 0;
    at = encode_value(element, depth + 1, at);
    if (at == nullptr) return nullptr;
  }
  *at++ = ']';
  return out_.room_at(at, 1);
}

QUORIL_HOT char* Encoder::encode_dict(PyObject* dict, unsigned depth, char* at) {
  if (depth >= kMaxDepth) [[unlikely]]
    return refuse(kDepthRefusal);
  at = out_.room_at(at, 2);
  *at++ = '{';
  const Py_ssize_t expected = PyDict_Size(dict);
  if (expected == 0) {
    // Nothing the walk does can fill it (see above).
    *at++ = '}';
    return out_.room_at(at, 1);
  }
  Py_ssize_t remaining = expected;
  Py_ssize_t position = 0;
  bool first = true;
  // Each entry is fetched one step ahead, and the memory its key's cache slot and its item
  // will need is requested then, so that those loads overlap the writing of the entry before
  // it. Fetching early changes nothing but the cursor: the guard below still decides before
  // an entry is used, exactly as if the entry were fetched only then.
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  bool more = PyDict_Next(dict, &position, &key, &item) != 0;
  for (;;) {
    // The size is read again only once the entries run out: nothing that the walk does can
    // change it meanwhile (see above), and a read per entry would cost an interpreter call
    // each. The surplus guard costs nothing and stays on every step.
    if (remaining == -1) [[unlikely]]
      fail_internal("dictionary keys changed during iteration");
    if (!more) break;
    --remaining;
    PyObject* const this_key = key;
    PyObject* const this_item = item;
    more = PyDict_Next(dict, &position, &key, &item) != 0;
    if (more) {
      if (key_cache_) key_cache_->prefetch(key);
      prefetch(item);
    }
    at = write_key(this_key, !first, at);
    if (at == nullptr) return nullptr;
    at = encode_value(this_item, depth + 1, at);
    if (at == nullptr) return nullptr;
    first = false;
  }
  if (PyDict_Size(dict) != expected) [[unlikely]]
    fail_internal("dictionary changed size during iteration");
  *at++ = '}';
  return out_.room_at(at, 1);
}

}  // namespace

#if defined(QUORIL_DEBUG_CHECKS)
// Whether the writers reported every byte from 0x80 up in the text, in order.
bool non_ascii_fully_reported(const OutputBuffer& out) {
  std::size_t done = 0;
  for (const OutputBuffer::Stretch& stretch : out.non_ascii()) {
    if (stretch.begin < done || stretch.end < stretch.begin || stretch.end > out.size()) {
      return false;
    }
    if (find_non_ascii(out.data(), done, stretch.begin) != stretch.begin) return false;
    done = stretch.end;
  }
  return find_non_ascii(out.data(), done, out.size()) == out.size();
}
#endif

// Whether the stretches of UTF-8 text hold a character above U+00FF: a lead byte from 0xC4 up.
// The widest character in the stretches of UTF-8 text; the scan stops at the first character
// above U+FFFF, a kilobyte at a time.
Widest widest_in(const char* text, const std::vector<OutputBuffer::Stretch>& stretches) {
  constexpr std::size_t kStep = 1024;
  unsigned char high = 0;
  for (const OutputBuffer::Stretch& stretch : stretches) {
    for (std::size_t from = stretch.begin; from < stretch.end; from += kStep) {
      const std::size_t to = stretch.end - from > kStep ? from + kStep : stretch.end;
      for (std::size_t i = from; i < to; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        high = byte > high ? byte : high;
      }
      if (high >= 0xF0) return Widest::kAstral;
    }
  }
  return widest_of_byte(high);
}

// Whether this build re-encodes text before the interpreter makes a str of it (text_str): where
// it has the vector kernel for it.
#if defined(QUORIL_SIMD_X86_64)
constexpr bool kReencodingBuilt = true;
#else
constexpr bool kReencodingBuilt = false;
#endif

// Whether re-encoding the text (text_str) is worth it, judged from windows of kSampleWindow
// bytes at the start of the first, the middle and the last stretch of non-ASCII text, and the
// width to re-encode it into. The interpreter's UTF-8 decoder takes a branch per character on
// its kind and mispredicts where the text switches from ASCII to other characters, which costs
// it up to 2.5 ns a byte on random mixes; on long runs of ASCII it is faster than anything. So
// text is re-encoded where it switches at least once in kSwitchEvery bytes, and, with the
// 64-byte kernels (0.2 ns a byte where the decoder takes 0.5 on pure CJK), where at least one
// character in kDenseEvery bytes is beyond ASCII, unless more than one in kRareAstral of those
// is above U+FFFF: the interpreter makes a str of four-byte units from code points at only
// about the decoder's speed on text that does not switch (twitter.json: 185 us against 146),
// and its UTF-16 decoder mispredicts on surrogate pairs as its UTF-8 one does on lead bytes;
// fewer go as pairs in UTF-16. An estimate: it decides how the result is made, never what it
// holds.
std::optional<Widest> reencoding_for(const char* text,
                                     const std::vector<OutputBuffer::Stretch>& stretches) {
  constexpr std::size_t kSampleWindow = 2048;
  constexpr std::size_t kSwitchEvery = 16;
  constexpr std::size_t kDenseEvery = 8;
  constexpr std::size_t kRareAstral = 64;
  if (!kReencodingBuilt || stretches.empty()) return std::nullopt;
  const ReencodeKernels& kernels = reencode_kernels();
  std::size_t bytes = 0;
  std::size_t switches = 0;
  std::size_t beyond_ascii = 0;
  std::size_t astral = 0;
  const std::size_t picks[] = {0, stretches.size() / 2, stretches.size() - 1};
  for (std::size_t pick = 0; pick < 3; ++pick) {
    if (pick > 0 && picks[pick] == picks[pick - 1]) continue;
    const OutputBuffer::Stretch& stretch = stretches[picks[pick]];
    const std::size_t end =
        stretch.end - stretch.begin > kSampleWindow ? stretch.begin + kSampleWindow : stretch.end;
    const TextMix mix = kernels.mix(text + stretch.begin, end - stretch.begin);
    switches += mix.switches;
    beyond_ascii += mix.beyond_ascii;
    astral += mix.astral;
    bytes += end - stretch.begin;
  }
  if (switches * kSwitchEvery >= bytes) return widest_in(text, stretches);
  if (!kernels.wide || beyond_ascii * kDenseEvery < bytes || astral * kRareAstral > beyond_ascii) {
    return std::nullopt;
  }
  const Widest widest = widest_in(text, stretches);
  if (WrittenStrs::get().available()) return widest;
  // UTF-16 (text_str), with the few characters above U+FFFF as surrogate pairs.
  return widest == Widest::kAstral ? Widest::kBmp : widest;
}

// Whether all text beyond ASCII is written into its str in place (text_str): where strs are
// written so and the 64-byte kernels re-encode any mix of characters faster than the
// interpreter decodes it. The 16-byte ones are slower than its UTF-8 decoder on text that
// seldom switches between ASCII and other characters (twitter.json: 12%), which keeps the rule
// of reencoding_for.
bool all_written_in_place() {
  return kReencodingBuilt && reencode_kernels().wide && WrittenStrs::get().available();
}

// Memory for a re-encoding of the text, kept by the thread between calls (kept_memory.hpp).
template <class Unit>
struct Scratch {
  explicit Scratch(std::size_t count) : bytes(count * sizeof(Unit)) {
    if (bytes >= kKeptFrom) {
      units = static_cast<Unit*>(take_kept(KeptUse::kReencoding, bytes, bytes));
    } else {
      units = static_cast<Unit*>(std::malloc(bytes));
      if (units == nullptr) throw std::bad_alloc();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (bytes >= kKeptFrom) {
      give_back_kept(KeptUse::kReencoding, units, bytes);
    } else {
      std::free(units);
    }
  }
  std::size_t bytes;
  Unit* units = nullptr;
};

// The str of the `count` units `reencode` writes for `length` bytes of text whose widest
// character is `widest`, written in place (WrittenStrs); null where the str made for them is
// not as expected. The str has room for its units only, and a kernel may write up to
// kReencodeOverrun units past those it gives: so the text is written in two parts, all but its
// last characters (at least kReencodeOverrun of them) straight into the str, those through a
// small buffer. A str made exactly to size also keeps the allocator from mapping fresh pages for
// it at every call, as it does for a block larger than the last one freed.
template <class Unit>
Ref written_str(const char* text, std::size_t length, std::size_t count, Widest widest,
                std::size_t (*reencode)(const char*, std::size_t, Unit*) noexcept) {
  BlankStr blank = WrittenStrs::get().blank(count, widest);
  if (blank.units == nullptr) return Ref();
  Unit* const units = static_cast<Unit*>(blank.units);
  constexpr std::size_t kLastBytes = 4 * kReencodeOverrun;  // a character takes up to 4
  std::size_t cut = length > kLastBytes ? length - kLastBytes : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t first = cut > 0 ? reencode(text, cut, units) : 0;
  Unit last[kLastBytes + 3 + kReencodeSlack];
  const std::size_t rest = reencode(text + cut, length - cut, last);
  if (first + rest != count) fail_internal("re-encoded text and its count of characters differ");
  std::memcpy(units + first, last, rest * sizeof(Unit));
  return std::move(blank.str);
}

// The widest character and the continuation bytes of the stretches (offsets from `base`).
TextShape shape_of(const char* base, const std::vector<OutputBuffer::Stretch>& stretches) {
  const ReencodeKernels& kernels = reencode_kernels();
  TextShape total;
  for (const OutputBuffer::Stretch& stretch : stretches) {
    const TextShape shape = kernels.shape(base + stretch.begin, stretch.end - stretch.begin);
    total.widest = std::max(total.widest, shape.widest);
    total.continuations += shape.continuations;
  }
  return total;
}

// The str the interpreter's `decode` makes of the units `reencode` writes for the text, in
// native byte order.
template <class Unit, class Decode>
Ref reencoded_str(const char* text, std::size_t length,
                  std::size_t (*reencode)(const char*, std::size_t, Unit*) noexcept,
                  Decode decode) {
  Scratch<Unit> units(length + kReencodeSlack);
  const std::size_t count = reencode(text, length, units.units);
  int byte_order = std::endian::native == std::endian::little ? -1 : 1;
  return require_object(decode(reinterpret_cast<const char*>(units.units),
                               static_cast<Py_ssize_t>(count * sizeof(Unit)), nullptr,
                               &byte_order));
}

// The str of `length` bytes of UTF-8 text. Without `reencode`, the interpreter decodes it.
// With it, `widest` is the text's widest character and `characters` its count of them, and the
// text is re-encoded into Latin-1, UTF-16 or code points (see reencoding_for), or copied if it
// is all ASCII: written straight into the str where strs are made so (WrittenStrs), or else
// handed to the interpreter, which makes a str of them at about the speed of a copy whatever
// the mix (result_text.hpp).
Ref text_str(const char* text, std::size_t length, Widest widest, bool reencode,
             std::size_t characters) {
  if (!reencode) widest = Widest::kAscii;
  const ReencodeKernels& kernels = reencode_kernels();
  if (reencode && widest != Widest::kAscii && WrittenStrs::get().available()) {
    Ref written =
        widest == Widest::kLatin1 ? written_str(text, length, characters, widest, kernels.to_latin1)
        : widest == Widest::kBmp  ? written_str(text, length, characters, widest, kernels.to_utf16)
                                  : written_str(text, length, characters, widest, kernels.to_utf32);
    if (written) return written;
  }
  // ASCII is copied into its str where that beats the interpreter's ASCII decoder, whose set-up
  // costs less on short text (at 100 bytes, 3 ns less; at 1000, 30 ns more).
  constexpr std::size_t kAsciiCopiedFrom = 256;
  if (reencode && widest == Widest::kAscii && length >= kAsciiCopiedFrom &&
      WrittenStrs::get().available()) {
    BlankStr blank = WrittenStrs::get().blank(length, Widest::kAscii);
    if (blank.units != nullptr) {
      std::memcpy(blank.units, text, length);
      return std::move(blank.str);
    }
  }
  switch (widest) {
    case Widest::kLatin1:
      return reencoded_str(text, length, kernels.to_latin1,
                           [](const char* units, Py_ssize_t size, const char* errors, int*) {
                             return PyUnicode_DecodeLatin1(units, size, errors);
                           });
    case Widest::kAstral:
      // Code points: the interpreter's UTF-16 decoder mispredicts on surrogates as its UTF-8
      // one does on lead bytes; its UTF-32 one takes 0.5 ns a character whatever the mix.
      return reencoded_str(text, length, kernels.to_utf32, PyUnicode_DecodeUTF32);
    case Widest::kBmp:  // or text with a few characters above it, as surrogate pairs
      return reencoded_str(text, length, kernels.to_utf16, PyUnicode_DecodeUTF16);
    case Widest::kAscii:
      break;
  }
  return require_object(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length)));
}

// The str of the text from `begin` to `end` of `base`, whose bytes from 0x80 up all lie in
// `stretches`, re-encoded (text_str) into `widest`, or where none is given into the width its
// widest character needs; its characters are counted only where the str is written in place.
Ref reencoded_text_str(const char* base, std::size_t begin, std::size_t end,
                       const std::vector<OutputBuffer::Stretch>& stretches,
                       std::optional<Widest> widest = std::nullopt) {
  const std::size_t length = end - begin;
  if (!widest || WrittenStrs::get().available()) {
    const TextShape shape = shape_of(base, stretches);
    return text_str(base + begin, length, widest.value_or(shape.widest), true,
                    length - shape.continuations);
  }
  return text_str(base + begin, length, *widest, true, length);
}

// The str of UTF-8 text. The interpreter decodes ASCII several times faster than anything
// else, but from the first non-ASCII byte on it decodes the whole rest on its slow path. So a
// long text whose non-ASCII characters are few and far apart is decoded in pieces, cut at the
// edges of the stretches where the writers reported non-ASCII text (always character
// boundaries; stretches closer than OutputBuffer::kStretchGap are already one), and the pieces
// are joined. Joining costs a copy of the whole text and a little per piece, so it is done only
// when the ASCII that would otherwise go through the slow path is plenty: text with more than
// one byte in kDenseShare in non-ASCII stretches, or with less than kSlowTailWorthCutting bytes
// after its first non-ASCII stretch, is decoded whole. So is text with no character above
// U+00FF: there the slow path still copies ASCII a word at a time, and one pass costs less than
// the pieces and the join. Of the text itself, only the bytes in the stretches are read.
//
// The slow path takes a branch per character on its kind, so text that switches between ASCII
// and other characters every few bytes costs it up to 2.5 ns a byte; such text, and with the
// 64-byte kernels any text dense with characters beyond ASCII up to U+FFFF (reencoding_for), is
// re-encoded first into UTF-16, Latin-1 or code points (text_str). With the 64-byte kernels and
// strs written in place, all text beyond ASCII is re-encoded (all_written_in_place).
//
// The strs inserted by the walk (long ones, see Encoder::write_long_str) cut the text into
// ranges, each decoded by the same rule, and go between them into the join.
// Walks the stretches of non-ASCII text of a buffer range by range, the ranges in order: gives
// each stretch that lies in a range cut to it (one that reaches into the next range is given
// again, cut to that one).
class StretchCursor {
 public:
  explicit StretchCursor(const std::vector<OutputBuffer::Stretch>& stretches)
      : stretches_(stretches) {}

  // Calls take(from, to) for each stretch in [begin, end), cut to it.
  template <class Take>
  void within(std::size_t begin, std::size_t end, Take take) {
    while (next_ < stretches_.size() && stretches_[next_].begin < end) {
      const OutputBuffer::Stretch& stretch = stretches_[next_];
      const std::size_t from = stretch.begin > begin ? stretch.begin : begin;
      const std::size_t to = stretch.end < end ? stretch.end : end;
      if (to > from) take(from, to);
      if (stretch.end > end) break;
      ++next_;
    }
  }

 private:
  const std::vector<OutputBuffer::Stretch>& stretches_;
  std::size_t next_ = 0;  // the first stretch that may reach into the next range
};

class ResultPieces {
 public:
  static constexpr std::size_t kDenseShare = 8;
  static constexpr std::size_t kSlowTailWorthCutting = 64 * 1024;

  explicit ResultPieces(const OutputBuffer& out) : out_(out), cursor_(out.non_ascii()) {}

  // Appends the text from `begin` to `end`, which follow the ranges appended before.
  void add_text(std::size_t begin, std::size_t end) {
    if (begin == end) return;
    stretches_.clear();
    cursor_.within(begin, end,
                   [this](std::size_t from, std::size_t to) { stretches_.push_back({from, to}); });
    if (stretches_.empty()) return add_decoded(begin, end, true);
    if (all_written_in_place()) {
      return pieces_.push_back(reencoded_text_str(out_.data(), begin, end, stretches_));
    }
    if (const std::optional<Widest> widest = reencoding_for(out_.data(), stretches_)) {
      return pieces_.push_back(reencoded_text_str(out_.data(), begin, end, stretches_, widest));
    }
    if (end - stretches_.front().begin < kSlowTailWorthCutting) {
      return add_decoded(begin, end, false);
    }
    std::size_t stretch_bytes = 0;
    for (const OutputBuffer::Stretch& stretch : stretches_) {
      stretch_bytes += stretch.end - stretch.begin;
    }
    if (stretch_bytes * kDenseShare > end - begin ||
        widest_in(out_.data(), stretches_) == Widest::kLatin1) {
      return add_decoded(begin, end, false);
    }
    std::size_t done = begin;
    for (const OutputBuffer::Stretch& stretch : stretches_) {
      add_decoded(done, stretch.begin, true);
      add_decoded(stretch.begin, stretch.end, false);
      done = stretch.end;
    }
    add_decoded(done, end, true);
  }

  void add_str(Ref str) { pieces_.push_back(std::move(str)); }

  std::size_t size() const noexcept { return pieces_.size(); }

  // The pieces joined into one str; the text is no longer read.
  Ref join() {
    if (pieces_.size() == 1) return std::move(pieces_.front());
    Ref list = require_object(PyList_New(static_cast<Py_ssize_t>(pieces_.size())));
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pieces_[i].release());
    }
    Ref empty = require_object(PyUnicode_FromStringAndSize("", 0));
    return require_object(PyUnicode_Join(empty.get(), list.get()));
  }

 private:
  // Text all ASCII, or else decoded by the interpreter.
  void add_decoded(std::size_t begin, std::size_t end, bool ascii) {
    if (begin == end) return;
    pieces_.push_back(
        text_str(out_.data() + begin, end - begin, Widest::kAscii, ascii, end - begin));
  }

  const OutputBuffer& out_;
  std::vector<Ref> pieces_;
  StretchCursor cursor_;
  std::vector<OutputBuffer::Stretch> stretches_;  // those of the range being added
};

// The text with the inserted strs written into it as UTF-8, with the stretches of non-ASCII text
// moved along; false (with nothing pending) if a UTF-8 form cannot be made.
QUORIL_COLD QUORIL_NOINLINE bool merge_insertions(const OutputBuffer& out,
                                                  const std::vector<Insertion>& insertions,
                                                  OutputBuffer& merged) {
  StretchCursor cursor(out.non_ascii());
  const auto copy_text = [&](std::size_t begin, std::size_t end) {
    const std::size_t base = merged.size();
    merged.append(out.data() + begin, end - begin);
    cursor.within(begin, end, [&](std::size_t from, std::size_t to) {
      merged.note_non_ascii(base + (from - begin), base + (to - begin));
    });
  };
  // The UTF-8 forms first, so that the merged text takes its room once; each str keeps its form,
  // so asking again below costs no more than a lookup.
  std::size_t total = out.size();
  for (const Insertion& insertion : insertions) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(insertion.str.get(), &size) == nullptr) {
      PyErr_Clear();
      return false;
    }
    total += static_cast<std::size_t>(size);
  }
  merged.reserve(total);
  std::size_t done = 0;
  for (const Insertion& insertion : insertions) {
    copy_text(done, insertion.offset);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(insertion.str.get(), &size);
    QUORIL_DEBUG_CHECK(text != nullptr);
    const std::size_t base = merged.size();
    merged.append(text, static_cast<std::size_t>(size));
    merged.note_non_ascii(base, merged.size());
    done = insertion.offset;
  }
  copy_text(done, out.size());
  return true;
}

QUORIL_HOT Ref make_str(OutputBuffer& out, std::vector<Insertion>& insertions) {
  QUORIL_DEBUG_CHECK(non_ascii_fully_reported(out));
  // A join copies the whole result once more. Where the inserted strs are a small part of it,
  // that costs more than decoding them with the rest (one 300-character str in twitter.json made
  // the call 15% slower), so they are written into the text instead, as UTF-8.
  if (!insertions.empty()) {
    std::size_t inserted = 0;
    for (const Insertion& insertion : insertions) {
      inserted += static_cast<std::size_t>(PyUnicode_GetLength(insertion.str.get()));
    }
    if (inserted * kInsertedShare < out.size()) {
      OutputBuffer merged;
      if (merge_insertions(out, insertions, merged)) {
        std::vector<Insertion> none;
        out.free_memory();
        return make_str(merged, none);
      }
    }
  }
  const std::vector<OutputBuffer::Stretch>& stretches = out.non_ascii();
  if (insertions.empty() && (stretches.empty() || out.size() - stretches.front().begin <
                                                      ResultPieces::kSlowTailWorthCutting)) {
    // One piece, as the rule below would make it, without its bookkeeping.
    if (stretches.empty()) {
      return text_str(out.data(), out.size(), Widest::kAscii, true, out.size());
    }
    if (all_written_in_place()) return reencoded_text_str(out.data(), 0, out.size(), stretches);
    const std::optional<Widest> widest = reencoding_for(out.data(), stretches);
    if (!widest) return text_str(out.data(), out.size(), Widest::kAscii, false, out.size());
    return reencoded_text_str(out.data(), 0, out.size(), stretches, widest);
  }
  ResultPieces pieces(out);
  std::size_t done = 0;
  for (Insertion& insertion : insertions) {
    pieces.add_text(done, insertion.offset);
    pieces.add_str(std::move(insertion.str));
    done = insertion.offset;
  }
  pieces.add_text(done, out.size());
  if (pieces.size() == 0) return require_object(PyUnicode_FromStringAndSize("", 0));
  // The pieces hold the text now; the join makes one more copy of it.
  if (pieces.size() > 1) out.free_memory();
  return pieces.join();
}

QUORIL_HOT Result<Ref> dumps(PyObject* value) {
  Encoder encoder;
  char* const end = encoder.encode_value(value, 0, encoder.out().cursor());
  if (end == nullptr) return encoder.take_failure();
  encoder.out().set_cursor(end);
  encoder.drop_key_cache();
  return make_str(encoder.out(), encoder.insertions());
}

}  // namespace quoril::json
