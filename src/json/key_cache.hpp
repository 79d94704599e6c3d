// The written text of recent dict keys, kept by object for the length of one call.
#pragma once

#include "prefetch.hpp"
#include "python.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quoril::json {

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
    quoril::prefetch(&keys_[index]);
    quoril::prefetch(&texts_[index]);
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

}  // namespace quoril::json
