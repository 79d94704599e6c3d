// CPython's str layout: the start-up checks of the str header and of strs written in place.
#include "json/str_layout.hpp"

#include "failure.hpp"

#include <bit>
#include <new>

namespace quoril::json {

const StrHeader& StrHeader::get() {
  static const StrHeader* const header = new StrHeader();  // never destroyed
  return *header;
}

// Whether the characters of `str` read in place are `width` bytes each and those the
// interpreter gives.
bool StrHeader::reads_as_expected(PyObject* str, unsigned width) const {
  const Units found = units(str);
  const Py_ssize_t length = PyUnicode_GetLength(str);
  if (found.data == nullptr || found.width != width || length <= 0 || length > 32) return false;
  Py_UCS4 expected[32];
  if (PyUnicode_AsUCS4(str, expected, 32, 0) == nullptr) return false;
  for (Py_ssize_t k = 0; k < length; ++k) {
    std::uint32_t unit = 0;
    std::memcpy(reinterpret_cast<char*>(&unit) +
                    (std::endian::native == std::endian::big ? sizeof unit - width : 0),
                static_cast<const char*>(found.data) + k * width, width);
    if (unit != expected[k]) return false;
  }
  return true;
}

// Whether strs of each width read as the interpreter gives their characters: of the exact type,
// and of a subclass (whose characters lie elsewhere).
bool StrHeader::units_as_expected() const {
  const char* const samples[] = {"\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage",
                                 "\xe4\xb8\xad\xe6\x96\x87 text",
                                 "\xf0\x9f\x98\x80 \xe4\xb8\xad and \xc3\xa9"};
  const Ref subclass = Ref::steal(
      PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}",
                            "str_layout_sample", reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  if (!subclass) return false;
  // An ASCII str's characters are its UTF-8 form, where the interpreter gives it.
  const Ref ascii = Ref::steal(PyUnicode_FromString("{\"key\": [1, 2]} and more"));
  if (!ascii) return false;
  const AsciiText found = ascii_text(ascii.get());
  Py_ssize_t size = 0;
  if (found.text == nullptr || found.text != PyUnicode_AsUTF8AndSize(ascii.get(), &size) ||
      found.length != static_cast<std::size_t>(size) || found.length != 24) {
    return false;
  }
  for (unsigned i = 0; i < 3; ++i) {
    const Ref str = Ref::steal(PyUnicode_FromString(samples[i]));
    if (!str) return false;
    const Ref derived =
        Ref::steal(PyObject_CallFunctionObjArgs(subclass.get(), str.get(), nullptr));
    if (!derived || !without_form(derived.get())) return false;
    if (!reads_as_expected(str.get(), 1U << i) || !reads_as_expected(derived.get(), 1U << i)) {
      return false;
    }
  }
  return true;
}

StrHeader::StrHeader() {
  if constexpr (!kStrLayoutBuilt) return;
  // The flag word is a bit field: interned (2 bits), kind (3), compact (1), then ascii,
  // allocated from the low bits on little-endian machines and from the high bits on
  // big-endian ones.
  const std::uint32_t mask = std::endian::native == std::endian::little ? 1u << 6 : 1u << 25;
  const Ref ascii = Ref::steal(PyUnicode_FromString("abcdefghijklmnopqrstuvwxyz0123456789"));
  const Ref latin1 =
      Ref::steal(PyUnicode_FromString("\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage, 40 characters"));
  const Ref wide = Ref::steal(PyUnicode_FromString("\xe4\xb8\xad"));
  if (!ascii || !latin1 || !wide) {
    PyErr_Clear();  // only a speed-up is lost
    return;
  }
  ascii_mask_ = mask;
  const bool as_expected = Py_SIZE(ascii.get()) == PyUnicode_GetLength(ascii.get()) &&
                           Py_SIZE(latin1.get()) == PyUnicode_GetLength(latin1.get()) &&
                           Py_SIZE(wide.get()) == 1 && this->ascii(ascii.get()) &&
                           !this->ascii(latin1.get()) && !this->ascii(wide.get());
  if (!as_expected) {
    ascii_mask_ = 0;
    return;
  }
  // The UTF-8 form's place: empty on a str just made, then the form the interpreter gives.
  const Ref fresh =
      Ref::steal(PyUnicode_FromString("\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage, \xe4\xb8\xad"));
  if (!fresh) {
    PyErr_Clear();
    return;
  }
  const auto utf8_field = [&fresh] {
    const char* field = nullptr;
    std::memcpy(&field, reinterpret_cast<const char*>(fresh.get()) + kUtf8Offset, sizeof field);
    return field;
  };
  const bool empty_at_first = utf8_field() == nullptr;
  Py_ssize_t size = 0;
  const char* form = PyUnicode_AsUTF8AndSize(fresh.get(), &size);
  if (form == nullptr) PyErr_Clear();
  utf8_readable_ = empty_at_first && form != nullptr && utf8_field() == form;
  if (utf8_readable_) {
    // And what the route goes by.
    StrFacts found = facts(fresh.get(), true);
    complete(fresh.get(), found);
    utf8_readable_ = !found.ascii && found.has_form && found.length == 17 &&
                     found.form_bytes == static_cast<std::size_t>(size) && size == 22;
  }
  if (!utf8_readable_) return;
  // The kind (3 bits) and compact (1) before ascii, from the same end.
  kind_shift_ = std::endian::native == std::endian::little ? 2 : 27;
  compact_mask_ = std::endian::native == std::endian::little ? 1u << 5 : 1u << 26;
  units_readable_ = true;
  if (!units_as_expected()) {
    PyErr_Clear();
    units_readable_ = false;
  }
}

const WrittenStrs& WrittenStrs::get() {
  static const WrittenStrs* const strs = new WrittenStrs();  // never destroyed
  return *strs;
}

namespace {

unsigned width_of(Widest widest) noexcept {
  return widest == Widest::kAstral ? 4 : widest == Widest::kBmp ? 2 : 1;
}

}  // namespace

Ref WrittenStrs::fresh_pair(Widest widest) {
  // Two characters, since the interpreter shares the strs of one (and of none); made by a
  // decoder, which gives a new str whose hash is not yet taken.
  int byte_order = std::endian::native == std::endian::little ? -1 : 1;
  switch (widest) {
    case Widest::kAscii:
      return require_object(PyUnicode_FromStringAndSize("aa", 2));
    case Widest::kLatin1:
      return require_object(PyUnicode_DecodeLatin1("\xe9\xe9", 2, nullptr));
    case Widest::kBmp: {
      static constexpr std::uint16_t kUnits[2] = {0x100, 0x100};
      return require_object(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(kUnits),
                                                  sizeof kUnits, nullptr, &byte_order));
    }
    case Widest::kAstral:
      break;
  }
  static constexpr std::uint32_t kUnits[2] = {0x10000, 0x10000};
  return require_object(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(kUnits), sizeof kUnits,
                                              nullptr, &byte_order));
}

BlankStr WrittenStrs::blank(std::size_t count, Widest widest) const {
  if constexpr (!kStrLayoutBuilt) return {};
  if (count < 2) return {};
  Ref str = fresh_pair(widest);
  if (count != 2) str = resized(std::move(str), count);
  const StrHeader& header = StrHeader::get();
  if (widest == Widest::kAscii) {
    const void* units = header.ascii_units(str.get());
    return {std::move(str), const_cast<void*>(units)};
  }
  const StrHeader::Units units = header.units(str.get());
  if (units.width != width_of(widest)) return {std::move(str), nullptr};
  return {std::move(str), const_cast<void*>(units.data)};
}

Ref WrittenStrs::resized(Ref str, std::size_t count) {
  PyObject* raw = str.release();
  const int status = PyUnicode_Resize(&raw, static_cast<Py_ssize_t>(count));
  Ref result = Ref::steal(raw);  // the str as it was where the resize failed
  if (status != 0) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  return result;
}

bool WrittenStrs::as_expected() const {
  static constexpr Py_UCS4 kSamples[4][6] = {{'a', '{', 0x7F, ' ', 0, 'z'},
                                             {0xE9, 't', 0xE9, ' ', 0xFF, 0x80},
                                             {0x4E2D, 'a', 0xFFFF, 0x100, 0xE9, 'z'},
                                             {0x1F600, ' ', 0x4E2D, 0x10FFFF, 'x', 0xE9}};
  static constexpr Widest kWidths[4] = {Widest::kAscii, Widest::kLatin1, Widest::kBmp,
                                        Widest::kAstral};
  for (unsigned i = 0; i < 4; ++i) {
    // The seeds are the caller's alone: two made alike are two objects, each with one holder.
    const Ref seed = fresh_pair(kWidths[i]);
    const Ref other = fresh_pair(kWidths[i]);
    if (seed.get() == other.get() || Py_REFCNT(seed.get()) != 1) return false;
    BlankStr blank = this->blank(40, kWidths[i]);
    if (blank.units == nullptr) return false;
    for (unsigned k = 0; k < 6; ++k) {
      const std::uint32_t unit = kSamples[i][k];
      switch (width_of(kWidths[i])) {
        case 1:
          static_cast<std::uint8_t*>(blank.units)[k] = static_cast<std::uint8_t>(unit);
          break;
        case 2:
          static_cast<std::uint16_t*>(blank.units)[k] = static_cast<std::uint16_t>(unit);
          break;
        default:
          static_cast<std::uint32_t*>(blank.units)[k] = unit;
      }
    }
    const Ref made = resized(std::move(blank.str), 6);
    int byte_order = std::endian::native == std::endian::little ? -1 : 1;
    const Ref expected = require_object(PyUnicode_DecodeUTF32(
        reinterpret_cast<const char*>(kSamples[i]), sizeof kSamples[i], nullptr, &byte_order));
    if (PyUnicode_GetLength(made.get()) != 6 ||
        PyObject_RichCompareBool(made.get(), expected.get(), Py_EQ) != 1 ||
        PyObject_Hash(made.get()) != PyObject_Hash(expected.get())) {
      return false;
    }
  }
  return true;
}

WrittenStrs::WrittenStrs() {
  if constexpr (!kStrLayoutBuilt) return;
  try {
    available_ = as_expected();
  } catch (const std::bad_alloc&) {
    available_ = false;
  }
  if (!available_) PyErr_Clear();
}

}  // namespace quoril::json
