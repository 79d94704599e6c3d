// CPython's str layout, the one place that knows it: a str's header read without an interpreter
// call (StrHeader), and strs whose characters the module writes itself (WrittenStrs). The stable
// ABI does not promise that layout, so each is used only once strs of known content have been
// found at start to read (or, written, to compare and hash) as expected; otherwise every str
// goes through the interpreter's calls. A build with QUORIL_STR_LAYOUT set to 0 (the CMake
// option of that name, OFF) leaves every path that reads or writes the layout out.
#pragma once

#include "json/result_text.hpp"
#include "json/str_route.hpp"
#include "python.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(QUORIL_STR_LAYOUT)
#define QUORIL_STR_LAYOUT 1
#endif

namespace quoril::json {

// Whether this build reads and writes CPython's str layout at all.
inline constexpr bool kStrLayoutBuilt = QUORIL_STR_LAYOUT != 0;

// What a str's header says about it: CPython keeps a str's length in characters in the word
// after the object header (where a sized object keeps its size, so Py_SIZE reads it), then its
// hash, then a word of flags (its kind, whether it is compact, whether every character is
// ASCII), then, for a str not all ASCII or not compact, the length of its UTF-8 form and the
// form (null until the interpreter makes one). A compact str keeps its characters right after
// its header (after the form's pointer where it is not all ASCII); one that is not compact (an
// instance of a subclass) keeps a pointer to them there.
class StrHeader {
 public:
  static const StrHeader& get();

  // The characters of a str not all ASCII, read in place: their units and the width of a unit
  // (1, 2 or 4 bytes), for a str of the exact type or of a subclass; null data where the header
  // was not found as expected, or for a compact str all ASCII (which keeps them elsewhere).
  struct Units {
    const void* data = nullptr;
    unsigned width = 0;
  };
  Units units(PyObject* str) const noexcept {
    if constexpr (!kStrLayoutBuilt) return {};
    if (!units_readable_) return {};
    const std::uint32_t flags = flag_word(str);
    const unsigned width = (flags >> kind_shift_) & 7;
    if (width != 1 && width != 2 && width != 4) return {};
    if ((flags & compact_mask_) != 0) {
      if ((flags & ascii_mask_) != 0) return {};
      return {reinterpret_cast<const char*>(str) + kUnitsOffset, width};
    }
    const void* data = nullptr;
    std::memcpy(&data, reinterpret_cast<const char*>(str) + kUnitsOffset, sizeof data);
    if (data == nullptr) return {};
    return {data, width};
  }

  // The characters of an exact str all ASCII, one byte each, where it is compact; null where
  // not, or where the header was not found as expected.
  const void* ascii_units(PyObject* str) const noexcept {
    if constexpr (!kStrLayoutBuilt) return nullptr;
    if (!units_readable_) return nullptr;
    const std::uint32_t flags = flag_word(str);
    if ((flags & compact_mask_) == 0 || (flags & ascii_mask_) == 0) return nullptr;
    return reinterpret_cast<const char*>(str) + kAsciiUnitsOffset;
  }

  // The characters of a compact str all ASCII (every str of the exact type that is all ASCII)
  // and their count; null text for any other str, or where the header is not read. Given by
  // value, so that the walk's inlined callers keep no address-taken local on the stack.
  struct AsciiText {
    const char* text = nullptr;
    std::size_t length = 0;
  };
  AsciiText ascii_text(PyObject* str) const noexcept {
    if constexpr (!kStrLayoutBuilt) return {};
    if (!units_readable_) return {};
    const std::uint32_t flags = flag_word(str);
    if ((flags & compact_mask_) == 0 || (flags & ascii_mask_) == 0) return {};
    return {reinterpret_cast<const char*>(str) + kAsciiUnitsOffset, StrHeader::length(str)};
  }

  // What the header says of a str (str_route.hpp), for its route: whether it is all ASCII,
  // and if not, its length, the width of a character (where characters are read in place) and
  // whether it has a UTF-8 form. `joinable` is passed through. The flag word is read first; an
  // ASCII str's other words are not read.
  StrFacts facts(PyObject* str, bool joinable) const noexcept {
    StrFacts found;
    if constexpr (!kStrLayoutBuilt) return found;
    if (ascii_mask_ == 0) return found;
    const std::uint32_t flags = flag_word(str);
    if ((flags & ascii_mask_) != 0) return found;
    found.ascii = false;
    if (units_readable_) found.width = (flags >> kind_shift_) & 7;
    found.length = length(str);
    found.has_form = !without_form(str);
    found.joinable = joinable;
    return found;
  }

  // The fact that only the plan reads, added to those facts() gives: the length of the UTF-8
  // form where there is one.
  void complete(PyObject* str, StrFacts& found) const noexcept {
    if constexpr (!kStrLayoutBuilt) return;
    if (found.ascii) return;
    if (found.has_form && utf8_readable_) {
      Py_ssize_t bytes = 0;
      std::memcpy(&bytes, reinterpret_cast<const char*>(str) + kUtf8LengthOffset, sizeof bytes);
      found.form_bytes = static_cast<std::size_t>(bytes);
    }
  }

  // Whether the header is read at all (facts gives more than ASCII).
  bool header_read() const noexcept { return kStrLayoutBuilt && ascii_mask_ != 0; }

  // Whether a str not all ASCII is known to have no UTF-8 form yet.
  bool without_form(PyObject* str) const noexcept {
    if constexpr (!kStrLayoutBuilt) return false;
    if (!utf8_readable_) return false;
    const char* utf8 = nullptr;
    std::memcpy(&utf8, reinterpret_cast<const char*>(str) + kUtf8Offset, sizeof utf8);
    return utf8 == nullptr;
  }

  // Whether the characters of strs are read in place (units).
  bool units_readable() const noexcept { return kStrLayoutBuilt && units_readable_; }

  // The count of characters of a str whose header is read (facts found it beyond ASCII).
  static std::size_t length(PyObject* str) noexcept {
    return static_cast<std::size_t>(Py_SIZE(str));
  }

 private:
  StrHeader();

  static constexpr std::size_t kFlagsOffset = sizeof(PyObject) + 2 * sizeof(Py_ssize_t);
  // After the flag word, padded to a Py_ssize_t: the length of the UTF-8 form, then the form.
  static constexpr std::size_t kUtf8Offset =
      (kFlagsOffset + sizeof(std::uint32_t) + alignof(Py_ssize_t) - 1) / alignof(Py_ssize_t) *
          alignof(Py_ssize_t) +
      sizeof(Py_ssize_t);
  static constexpr std::size_t kUtf8LengthOffset = kUtf8Offset - sizeof(Py_ssize_t);
  // A str that is not all ASCII or not compact keeps its characters (or, not compact, a
  // pointer to them) after the UTF-8 form's pointer.
  static constexpr std::size_t kUnitsOffset = kUtf8Offset + sizeof(const char*);
  // A compact one all ASCII keeps them where that str's UTF-8 form's length begins.
  static constexpr std::size_t kAsciiUnitsOffset = kUtf8Offset - sizeof(Py_ssize_t);

  static std::uint32_t flag_word(PyObject* str) noexcept {
    std::uint32_t flags = 0;
    std::memcpy(&flags, reinterpret_cast<const char*>(str) + kFlagsOffset, sizeof flags);
    return flags;
  }

  bool ascii(PyObject* str) const noexcept { return (flag_word(str) & ascii_mask_) != 0; }
  bool units_as_expected() const;
  bool reads_as_expected(PyObject* str, unsigned width) const;

  std::uint32_t ascii_mask_ = 0;  // 0: the header is not read
  bool utf8_readable_ = false;
  bool units_readable_ = false;
  unsigned kind_shift_ = 0;
  std::uint32_t compact_mask_ = 0;
};

// A str made to be written: `count` units of the width `widest` calls for, not yet written, and
// where they are; null units where strs are not made this way (see WrittenStrs).
struct BlankStr {
  Ref str;
  void* units = nullptr;
};

// Strs whose characters the module writes itself, in place of handing the interpreter units to
// decode (which reads them twice: once for the widest character, once to copy). A new str of
// two characters of the width wanted, made for this alone (no other holder, never interned, its
// hash not taken), is resized to the length wanted with PyUnicode_Resize, which leaves the new
// characters for the caller to write. Used only where strs of each width made so, written and
// shrunk, are found equal to those the interpreter makes of the same characters.
class WrittenStrs {
 public:
  static const WrittenStrs& get();

  bool available() const noexcept { return kStrLayoutBuilt && available_; }

  // A str of `count` characters (at least 2) of the width `widest` calls for.
  BlankStr blank(std::size_t count, Widest widest) const;

  // The str cut or stretched to `count` characters; those past its end are not yet written.
  static Ref resized(Ref str, std::size_t count);

  // A new str of two characters of the width `widest` calls for, held by the caller alone.
  static Ref fresh_pair(Widest widest);

 private:
  WrittenStrs();
  bool as_expected() const;

  bool available_ = false;
};

}  // namespace quoril::json
