// The walk over a Python value: type dispatch, containers, and the guards against mutation.
#include "json/encoder.hpp"

#include "attributes.hpp"
#include "json/encoder_walk.hpp"
#include "json/key_cache.hpp"
#include "json/output_buffer.hpp"
#include "json/result_str.hpp"
#include "json/scalars.hpp"
#include "json/small_ints.hpp"
#include "json/str_layout.hpp"
#include "json/str_route.hpp"
#include "json/string_writer.hpp"
#include "json/utf8_from_units.hpp"
#include "prefetch.hpp"
#include "ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace quoril::json {

// Ints are read as Py_ssize_t, which is 64 bits wide on every platform the module builds for.
static_assert(sizeof(Py_ssize_t) == sizeof(std::int64_t));

// What this process can do for the route of a str (str_route.hpp), found on first use.
const RouteMachine& route_machine() {
  static const RouteMachine machine = [] {
    const StrHeader& header = StrHeader::get();
    RouteMachine found;
    found.header_read = header.header_read();
    found.units_read = header.units_readable();
    found.result_in_place = all_written_in_place();
    found.utf8_compressed = utf8_from_units_kernels().compressing;
    return found;
  }();
  return machine;
}

namespace {

constexpr unsigned long kStrFlag = Py_TPFLAGS_UNICODE_SUBCLASS;
constexpr unsigned long kIntFlag = Py_TPFLAGS_LONG_SUBCLASS;
constexpr unsigned long kListFlag = Py_TPFLAGS_LIST_SUBCLASS;
constexpr unsigned long kTupleFlag = Py_TPFLAGS_TUPLE_SUBCLASS;
constexpr unsigned long kDictFlag = Py_TPFLAGS_DICT_SUBCLASS;

}  // namespace

// The rest of the ordered tests (str, int, float, list, tuple, dict), subclasses by their flags.
QUORIL_HOT char* Encoder::encode_other(PyObject* value, PyTypeObject* type, unsigned depth,
                                       char* at) {
  const unsigned long flags = PyType_GetFlags(type);
  if (flags & kStrFlag) {
    return write_other_str(value, at, false);
  }
  if (flags & kIntFlag) return encode_long(value, at);
  // A float's layout conflicts with a list's, a tuple's and a dict's, so no type is both: the
  // flags are looked at before the interpreter call that the float test takes.
  if (flags & kListFlag) return encode_list(value, depth, at);
  if (flags & kTupleFlag) return encode_tuple(value, depth, at);
  if (flags & kDictFlag) return encode_dict(value, depth, at);
  if (PyType_IsSubtype(type, &PyFloat_Type)) return encode_float(value, at);
  return refuse(kUnsupportedType);
}

// A key found in the cache was found to be a str when it was written first, earlier in the call;
// its type is looked at only on a miss.
char* Encoder::write_key(PyObject* key, bool comma, char* at) {
  if (key_cache_) {
    std::size_t length = 0;
    if (const char* text = key_cache_->find(key, length)) {
      at = out_.room_at(at, 1 + KeyCache::kLongestText + kElementRoom);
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
  return out_.room_at(at, kElementRoom);
}

// A dict's item, at `at`, which has kElementRoom bytes of room (write_key leaves them): a
// scalar is written with no check of room of its own, anything else by encode_value.
QUORIL_ALWAYS_INLINE char* Encoder::write_item(PyObject* item, unsigned depth, char* at) {
  PyTypeObject* const type = Py_TYPE(item);
  if (type == &PyUnicode_Type) return write_str_value(item, at);
  if (type == &PyLong_Type) {
    std::size_t length = 0;
    if (const char* text = small_ints_.find(item, length)) {
      std::memcpy(at, text, 4);
      return at + length;
    }
    const Py_ssize_t number = PyLong_AsSsize_t(item);
    if (number == -1) [[unlikely]]
      return write_minus_one(at);
    return write_int_text(at, number);
  }
  if (item == Py_None) {
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  if (type == &PyBool_Type) return write_bool(item, at);
  if (type == &PyFloat_Type) {
    char* const end = write_float_text(at, PyFloat_AsDouble(item), float_digits_);
    if (end == nullptr) [[unlikely]]
      return refuse(kFloatOutOfRange);
    return end;
  }
  return encode_value(item, depth + 1, at);
}

QUORIL_HOT QUORIL_NOINLINE char* Encoder::encode_long(PyObject* value, char* at) {
  return write_int(value, at);
}

// An int that does not fit in 64 bits reads as -1 with an OverflowError pending, which is dropped
// for the refusal; any other failure (none is known for an int) is taken as out of range too.
// PyLong_AsSsize_t does less for an int that fits than the calls with an overflow flag, which
// write the flag on every call: the raising is paid only by ints that are refused.
QUORIL_NOINLINE char* Encoder::write_minus_one(char* at) {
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
// the same loop, inlined one level deep, rather than by a call each. A long one goes to
// write_fetched_list when it starts with a str or a float, else to write_long_list, which
// writes its scalars with a check of room per block rather than per element; both fetch
// elements by the kind the first element suggests (a guess: any element is written right
// whatever it is).
QUORIL_HOT char* Encoder::encode_list(PyObject* list, unsigned depth, char* at) {
  if (Py_SIZE(list) > kLongList && depth < kFetchAheadDepth) {
    PyObject* const first_element = PyList_GetItem(list, 0);
    PyTypeObject* const first = Py_TYPE(first_element);
    if (first == &PyLong_Type) return write_long_list<LongList::kInts>(list, depth, at);
    if (first == &PyUnicode_Type || first == &PyFloat_Type)
      return write_fetched_list(list, depth, at);
    // Empty rows leave nothing for the fetching ahead to overlap: a list of them is written
    // inline (20,000 empty lists: 3.7 ns each as rows, 3.3 inline).
    if ((first == &PyList_Type || first == &PyTuple_Type) && Py_SIZE(first_element) > 0) {
      return write_long_list<LongList::kRows>(list, depth, at);
    }
    if (first == &PyDict_Type) return write_long_list<LongList::kDicts>(list, depth, at);
    return write_long_list<LongList::kInline>(list, depth, at);
  }
  return write_list<true>(list, depth, at);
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

// A long list is written a block of kBlock elements at a time, with room made once for the
// block's scalars (kElementRoom each); an element that may take more is written by
// encode_value, and the room for the rest of its block made again after it. Ints, dicts and
// literals are fetched as their turn comes (an int's object is small and laid out in the order
// it was made, a dict's own entries are what its writing waits for, literals are shared). Rows
// (lists and tuples) are fetched a block at a time, while the block before them is written,
// with their memory asked for then, and the first element of a list element kNear places ahead
// as well: the loads of several elements then overlap, where otherwise each would wait for its
// own once other work has pushed the value out of the cache (rows of coordinates wait for the
// row, its array of items and the numbers in turn). Each element is still fetched once. Out of
// line, so that the fetched elements take stack space only in the frames of long lists, never
// in those of the short lists that make up a deep nesting.
template <LongList kKind>
QUORIL_NOINLINE char* Encoder::write_long_list(PyObject* list, unsigned depth, char* at) {
  constexpr bool kFetchAhead = kKind == LongList::kRows;
  constexpr Py_ssize_t kRing = 2 * kBlock;
  at = out_.room_at(at, 2);
  *at++ = '[';
  const std::size_t opening = out_.offset_of(at);  // an offset: the text may move
  const Py_ssize_t start = Py_SIZE(list);
  PyObject* fetched[kRing];
  Py_ssize_t ready = 0;  // the elements fetched so far
  IntRunWriter ints;
  int run = 0;  // for a list of ints: the digit count whose loop writes them (write_int_block)
  constexpr Py_ssize_t kStep = kKind == LongList::kInts ? kIntBlock : kBlock;
  for (Py_ssize_t begin = 0;; begin += kStep) {
    const Py_ssize_t current = Py_SIZE(list);
    const Py_ssize_t bound = start < current ? start : current;
    if (begin >= bound) break;
    if constexpr (kFetchAhead) {
      const Py_ssize_t wanted = begin + 2 * kBlock < bound ? begin + 2 * kBlock : bound;
      for (; ready < wanted; ++ready) {
        PyObject* const element = PyList_GetItem(list, ready);
        fetched[ready % kRing] = element;
        prefetch(element);
      }
    }
    const Py_ssize_t count = bound - begin < kStep ? bound - begin : kStep;
    at = reserve_elements(at, count);
    if constexpr (kKind == LongList::kInts) {
      at = write_int_block(list, begin, count, depth, at, ints, run);
      if (at == nullptr) return nullptr;
      continue;
    }
    for (Py_ssize_t j = 0; j < count; ++j) {
      const Py_ssize_t i = begin + j;
      if constexpr (kKind == LongList::kRows) {
        // Fetched at least kNear elements ago, and asked for then.
        if (i + kNear < bound) {
          PyObject* const soon = fetched[(i + kNear) % kRing];
          if (Py_TYPE(soon) == &PyList_Type && Py_SIZE(soon) > 0) {
            prefetch(PyList_GetItem(soon, 0));
          }
        }
      }
      PyObject* const element = kFetchAhead ? fetched[i % kRing] : PyList_GetItem(list, i);
      // The comma goes into the byte of room every element leaves after it; the last one
      // becomes the bracket.
      at = write_element<kKind>(element, depth, at, ints, count - j - 1);
      if (at == nullptr) return nullptr;
    }
  }
  if (out_.offset_of(at) == opening) {
    *at++ = ']';
  } else {
    at[-1] = ']';
  }
  return out_.room_at(at, 1);
}

// The elements `first` to first + count - 1 of a long list of ints, at `at`, which has the room
// of `count` elements. Ints of one digit count, once three in a row have it, are written by the
// loop for that count (write_int_run<count>), which tests each against the count's range as
// constants and writes its digits with no jump; the loop of count 0 writes the rest with
// IntRunWriter. `run` is the count whose loop runs, kept from block to block.
QUORIL_ALWAYS_INLINE char* Encoder::write_int_block(PyObject* list, Py_ssize_t first,
                                                    Py_ssize_t count, unsigned depth, char* at,
                                                    IntRunWriter& ints, int& run) {
  using Run = char* (Encoder::*)(PyObject*, Py_ssize_t, Py_ssize_t&, Py_ssize_t, unsigned, char*,
                                 IntRunWriter&, int&);
  // The loop of each count, 0 to 19 (the most digits a magnitude has), by its count, and from
  // kPositiveRun on the loops of positive runs; the loop of count 0 has no such twin.
  static constexpr auto kRuns = []<std::size_t... kIndices>(std::index_sequence<kIndices...>) {
    return std::array<Run, sizeof...(kIndices)>{
        &Encoder::write_int_run<int{kIndices % kPositiveRun}, (kIndices > kPositiveRun)>...};
  }(std::make_index_sequence<2 * kPositiveRun>());
  Py_ssize_t j = 0;
  while (j < count && at != nullptr) {
    at = (this->*kRuns[static_cast<std::size_t>(run)])(list, first, j, count, depth, at, ints, run);
  }
  return at;
}

// Writes elements of a long list of ints from first + j on, each with its comma, as long as the
// ints have kCount digits (any other element does not end the run); returns the end, or null
// for a failure. An int of another count (or, in a kPositive run, a negative one) is written by
// IntRunWriter and ends the run: `run` becomes 0. The loop of kCount 0 writes every int with
// IntRunWriter, until the third int in a row with one count: that one is written, and `run`
// becomes its count, plus kPositiveRun where the three were positive. Each loop is out of line,
// one function a count, so that it keeps its state in registers (a copy of it here, given back
// when the loop ends).
//
// Each int's two interpreter calls are the floor (2.0 ns an int in a list of 100,000) and the
// processor overlaps them with our own steps, so that every instruction of ours shows: a run's
// loop tests the magnitude against its count's range as constants and writes the digits with
// no jump; a positive run writes no sign (the test of its range rules out a negative int); and
// from four digits on, where a run holds no small int, it looks for none (one that comes is
// read as any other int, and ends the run). Where signs vary, three positive ints in a row are
// common, but a run of either sign, once entered, is not left for a sign.
template <int kCount, bool kPositive>
QUORIL_NOINLINE char* Encoder::write_int_run(PyObject* list, Py_ssize_t first, Py_ssize_t& next,
                                             Py_ssize_t count, unsigned depth, char* at,
                                             IntRunWriter& run_ints, int& run) {
  IntRunWriter ints = run_ints;
  Py_ssize_t j = next;
  [[maybe_unused]] int repeats = 0;        // for kCount 0: the ints in a row with the count before
  [[maybe_unused]] bool negative = false;  // and whether one of them is negative
  while (j < count) {
    PyObject* const element = PyList_GetItem(list, first + j);
    ++j;
    // A small int is known by its address alone, its type unread.
    if constexpr (kCount <= 3) {
      if (const SmallIntText* const text = small_ints_.find_text(element)) {
        std::memcpy(at, text->bytes, 4);  // the text and its comma
        at += text->length + 1;
        continue;
      }
    }
    if (Py_TYPE(element) != &PyLong_Type) [[unlikely]] {
      at = write_other_element(element, depth, at, ints, count - j);
      if (at == nullptr) break;
      continue;
    }
    // An int the call cannot read as a signed 64-bit integer comes back as -1, which is a
    // small int: anything else that does is looked at out of line.
    const Py_ssize_t number = PyLong_AsSsize_t(element);
    if (number == -1) [[unlikely]] {
      at = write_minus_one(at);
      if (at == nullptr) break;
      *at++ = ',';
      continue;
    }
    if constexpr (kPositive) {
      // A negative int reads as a magnitude of 2^63 or more, above every positive count's range.
      constexpr std::uint64_t kLowest = lowest_of_count(kCount);
      constexpr std::uint64_t kEnd = lowest_of_count(kCount) + span_of_count(kCount);
      constexpr std::uint64_t kSpan = (kEnd < digits::kSignBit ? kEnd : digits::kSignBit) - kLowest;
      const auto magnitude = static_cast<std::uint64_t>(number);
      if (magnitude - kLowest < kSpan) [[likely]] {
        at = digits::write_run_digits<kCount>(at, magnitude);
        *at++ = ',';
        continue;
      }
      at = ints.write(at, number);
      *at++ = ',';
      run = 0;
      break;
    }
    const std::uint64_t absolute = write_sign(at, number);
    if constexpr (kCount == 0) {
      if (ints.continues(absolute)) {
        at = digits::write_unsigned_counted(at, absolute, ints.count());
        *at++ = ',';
        negative |= number < 0;
        if (++repeats < 2) continue;
        run = ints.count() + (negative ? 0 : kPositiveRun);
        break;
      }
      repeats = 0;
      negative = number < 0;
    } else {
      constexpr std::uint64_t kLowest = lowest_of_count(kCount);
      constexpr std::uint64_t kSpan = span_of_count(kCount);
      if (absolute - kLowest < kSpan) [[likely]] {
        at = digits::write_run_digits<kCount>(at, absolute);
        *at++ = ',';
        continue;
      }
    }
    at = ints.start(at, absolute);
    *at++ = ',';
    if constexpr (kCount != 0) {
      run = 0;
      break;
    }
  }
  next = j;
  run_ints = ints;
  return at;
}

// An element other than an int of the exact type in a long list of ints.
QUORIL_NOINLINE char* Encoder::write_other_element(PyObject* element, unsigned depth, char* at,
                                                   IntRunWriter& ints, Py_ssize_t later) {
  return write_element<LongList::kInts>(element, depth, at, ints, later);
}

// A long list that starts with a str or a float: each element is fetched kBlock places ahead
// of its turn and its memory requested then, so that the loads of several elements overlap
// (strs and floats made one by one lie apart), and written by encode_value, whose writers make
// their own room. Elements fetched in their own loop a block at a time, or given a block's room
// at once, measured slower for these (5% on lists of short strs).
QUORIL_NOINLINE char* Encoder::write_fetched_list(PyObject* list, unsigned depth, char* at) {
  at = out_.room_at(at, 2);
  *at++ = '[';
  const Py_ssize_t start = Py_SIZE(list);
  PyObject* ahead[kBlock];
  for (Py_ssize_t i = 0; i < kBlock; ++i) {  // the list holds more than kBlock elements
    ahead[i] = PyList_GetItem(list, i);
    prefetch(ahead[i]);
  }
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t current = Py_SIZE(list);
    const Py_ssize_t bound = start < current ? start : current;
    if (i >= bound) break;
    PyObject* const element = ahead[i % kBlock];
    if (i + kBlock < bound) {
      PyObject* later = PyList_GetItem(list, i + kBlock);
      ahead[i % kBlock] = later;
      prefetch(later);
    }
    *at = ',';
    at += i > 0;
    at = encode_value(element, depth + 1, at);
    if (at == nullptr) return nullptr;
  }
  *at++ = ']';
  return out_.room_at(at, 1);
}

// One element of a long list and the comma after it, at `at`, which has kElementRoom bytes of
// room and then the room of `later` more elements: the scalars and the empty containers are
// written here (a literal and its comma in one store), and the rest by encode_value, after
// which the room of the later elements is made again.
template <LongList kKind>
QUORIL_ALWAYS_INLINE char* Encoder::write_element(PyObject* element, unsigned depth, char* at,
                                                  IntRunWriter& ints, Py_ssize_t later) {
  static constexpr char kNull[8] = "null,";
  static constexpr char kEmptyList[8] = "[],";
  static constexpr char kEmptyDict[8] = "{},";
  static constexpr char kBools[2][8] = {"false,", "true,"};
  PyTypeObject* const type = Py_TYPE(element);
  char* end = nullptr;
  if constexpr (kKind == LongList::kRows) {
    if (type == &PyList_Type) {
      if (Py_SIZE(element) == 0) {
        std::memcpy(at, kEmptyList, 8);
        return at + 3;
      }
      end = reserve_elements(encode_list(element, depth + 1, at), later);
      if (end == nullptr) return nullptr;
      *end = ',';
      return end + 1;
    }
  }
  if constexpr (kKind == LongList::kDicts) {
    if (type == &PyDict_Type) {
      const Py_ssize_t size = PyDict_Size(element);
      if (size == 0) {
        std::memcpy(at, kEmptyDict, 8);
        return at + 3;
      }
      end = reserve_elements(write_dict(element, size, depth + 1, at), later);
      if (end == nullptr) return nullptr;
      *end = ',';
      return end + 1;
    }
  }
  if (type == &PyLong_Type) {
    std::size_t length = 0;
    if (const char* text = small_ints_.find(element, length)) {
      std::memcpy(at, text, 4);
      end = at + length;
    } else {
      // An int the call cannot read as a signed 64-bit integer comes back as -1, which is a
      // small int: anything else that does is looked at out of line.
      const Py_ssize_t number = PyLong_AsSsize_t(element);
      if (number == -1) [[unlikely]] {
        end = write_minus_one(at);
        if (end == nullptr) return nullptr;
      } else {
        end = ints.write(at, number);
      }
    }
  } else if (element == Py_None) {
    std::memcpy(at, kNull, 8);
    return at + 5;
  } else if (type == &PyBool_Type) {
    const bool truth = element == Py_True;
    std::memcpy(at, kBools[truth], 8);
    return at + 6 - truth;
  } else if (type == &PyUnicode_Type) {
    end = reserve_elements(write_str_value(element, at), later);
  } else if (type == &PyFloat_Type) {
    end = write_float_text(at, PyFloat_AsDouble(element), float_digits_);
    if (end == nullptr) [[unlikely]]
      return refuse(kFloatOutOfRange);
  } else if (type == &PyList_Type && Py_SIZE(element) == 0) {
    std::memcpy(at, kEmptyList, 8);
    return at + 3;
  } else if (type == &PyDict_Type) {
    const Py_ssize_t size = PyDict_Size(element);
    if (size == 0) {
      std::memcpy(at, kEmptyDict, 8);
      return at + 3;
    }
    end = reserve_elements(write_dict(element, size, depth + 1, at), later);
  } else {
    end = reserve_elements(encode_value(element, depth + 1, at), later);
  }
  if (end == nullptr) return nullptr;
  *end = ',';
  return end + 1;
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

QUORIL_HOT char* Encoder::write_dict(PyObject* dict, Py_ssize_t expected, unsigned depth,
                                     char* at) {
  if (depth >= kMaxDepth) [[unlikely]]
    return refuse(kDepthRefusal);
  at = out_.room_at(at, 2);
  *at++ = '{';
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
    at = write_item(this_item, depth, at);
    if (at == nullptr) return nullptr;
    first = false;
  }
  if (PyDict_Size(dict) != expected) [[unlikely]]
    fail_internal("dictionary changed size during iteration");
  *at++ = '}';
  return out_.room_at(at, 1);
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
