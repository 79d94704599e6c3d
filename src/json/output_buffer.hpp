// The growable byte array that receives the JSON text of one call.
#pragma once

#include "attributes.hpp"
#include "debug_check.hpp"
#include "json/kept_memory.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace quoril::json {

class OutputBuffer {
 public:
  // Held inline, so that the text of a small value never touches the heap.
  static constexpr std::size_t kInitialCapacity = 512;
  // Below the C library's usual threshold for giving a block a mapping of its own.
  static constexpr std::size_t kFirstHeapCapacity = 64 * 1024;

  OutputBuffer() noexcept = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { release(); }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // Where the text holds bytes from 0x80 up, as the writers that put them there report it, so
  // that the result can be made without searching the text for them. Each stretch covers at
  // least every such byte in it; stretches are in order, and ones less than kStretchGap bytes
  // apart are kept as one.
  struct Stretch {
    std::size_t begin;
    std::size_t end;
  };
  static constexpr std::size_t kStretchGap = 2048;
  const std::vector<Stretch>& non_ascii() const noexcept { return non_ascii_; }
  // Reports [begin, end), which lies after every stretch reported before.
  void note_non_ascii(std::size_t begin, std::size_t end) {
    if (!non_ascii_.empty() && begin - non_ascii_.back().end < kStretchGap) {
      non_ascii_.back().end = end;
      return;
    }
    add_stretch(begin, end);
  }

  // Makes room for `count` more bytes; the caller then writes through cursor() and advance()
  // or set_cursor(), never past the room it reserved (checked in debug builds).
  void reserve(std::size_t count) {
    if (capacity_ - size_ < count) [[unlikely]]
      grow(count);
    note_reserved(count);
  }
  char* cursor() noexcept { return data_ + size_; }
  // The offset in the text of a position in it.
  std::size_t offset_of(const char* position) const noexcept {
    return static_cast<std::size_t>(position - data_);
  }

  // For a writer that keeps the cursor in a local between calls of the buffer: makes room for
  // `count` bytes at `cursor` (a position in the text, past which nothing was written) and
  // returns the cursor, moved if the text moved; the caller then writes through it and passes
  // it back with set_cursor() before anything else uses the buffer.
  char* room_at(char* cursor, std::size_t count) {
    if (static_cast<std::size_t>(data_ + capacity_ - cursor) < count) [[unlikely]] {
      set_cursor(cursor);
      grow(count);
      cursor = data_ + size_;
    }
#if defined(QUORIL_DEBUG_CHECKS)
    const auto end = static_cast<std::size_t>(cursor - data_) + count;
    if (end > reserved_end_) reserved_end_ = end;
#endif
    return cursor;
  }
  void advance(std::size_t count) noexcept {
    size_ += count;
    check_within_reserved();
  }
  void set_cursor(char* cursor) noexcept {
    QUORIL_DEBUG_CHECK(cursor >= data_);
    size_ = static_cast<std::size_t>(cursor - data_);
    check_within_reserved();
  }

  // Frees the heap block early, before the buffer goes; the buffer is then empty.
  void free_memory() noexcept {
    release();
    data_ = inline_;
    size_ = 0;
    capacity_ = kInitialCapacity;
    non_ascii_ = {};
#if defined(QUORIL_DEBUG_CHECKS)
    reserved_end_ = 0;
#endif
  }

  void push(char byte) {
    reserve(1);
    data_[size_++] = byte;
  }
  void append(const char* bytes, std::size_t count) {
    reserve(count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }

 private:
  // Capacity becomes the larger of twice the old capacity and what is needed. The first heap
  // block is large at once: pages that are never touched cost nothing, while every move to a
  // bigger block copies the text into freshly faulted pages.
  QUORIL_NOINLINE void grow(std::size_t count) {
    std::size_t needed = size_ + count;
    if (needed < size_) throw std::bad_alloc();
    const std::size_t doubled = data_ == inline_ ? kFirstHeapCapacity : capacity_ * 2;
    std::size_t capacity = doubled > needed ? doubled : needed;
    char* data = nullptr;
    if (capacity >= kKeptFrom && capacity_ < kKeptFrom) {
      // From here on the thread's kept block, with all of its room (kept_memory.hpp).
      data = static_cast<char*>(take_kept(KeptUse::kText, capacity, capacity));
      std::memcpy(data, data_, size_);
      if (data_ != inline_) std::free(data_);
    } else if (data_ == inline_) {
      data = static_cast<char*>(std::malloc(capacity));
      if (data != nullptr) std::memcpy(data, data_, size_);
    } else {
      data = static_cast<char*>(std::realloc(data_, capacity));
    }
    if (data == nullptr) throw std::bad_alloc();
    data_ = data;
    capacity_ = capacity;
  }

  void release() noexcept {
    if (data_ == inline_) return;
    if (capacity_ >= kKeptFrom) {
      give_back_kept(KeptUse::kText, data_, capacity_);
    } else {
      std::free(data_);
    }
  }

  QUORIL_NOINLINE void add_stretch(std::size_t begin, std::size_t end) {
    non_ascii_.push_back(Stretch{begin, end});
  }

  // Debug builds remember the farthest end any reserve() promised, and check every move of the
  // cursor against it; release builds keep nothing.
  void note_reserved([[maybe_unused]] std::size_t count) noexcept {
#if defined(QUORIL_DEBUG_CHECKS)
    if (size_ + count > reserved_end_) reserved_end_ = size_ + count;
#endif
  }
  void check_within_reserved() const noexcept {
#if defined(QUORIL_DEBUG_CHECKS)
    QUORIL_DEBUG_CHECK(size_ <= reserved_end_);
    QUORIL_DEBUG_CHECK(size_ <= capacity_);
#endif
  }

  char inline_[kInitialCapacity];
  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInitialCapacity;
  std::vector<Stretch> non_ascii_;
#if defined(QUORIL_DEBUG_CHECKS)
  std::size_t reserved_end_ = 0;
#endif
};

}  // namespace quoril::json
