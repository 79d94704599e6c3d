// The multipart section splitter: one delimiter scan, then one copy per head and per payload.
#include "multipart/split_sections.hpp"

#include "attributes.hpp"
#include "multipart/blank_line.hpp"
#include "multipart/search.hpp"
#include "process_objects.hpp"
#include "ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
// Missing from headers older than Linux 5.14 and glibc 2.35 (the manylinux images); the value is
// the same on every architecture, and a kernel that does not know it refuses the call.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

namespace quoril::multipart {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// A growing sequence of plain values, kept in blocks that never move: the first, for
// kFirstCapacity values, inside the object (on the stack, for the many small forms), each later
// one four times as large as the one before, in the interpreter's memory (so that tracemalloc
// sees the call's scratch too). A form of a thousand fields costs one allocation and no
// copying. The values are read back once, in order.
// Running out of memory throws std::bad_alloc, which the call entry raises as MemoryError.
constexpr std::size_t kFirstCapacity = 256;

template <class T>
class ScratchSequence {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ScratchSequence() noexcept = default;
  ScratchSequence(const ScratchSequence&) = delete;
  ScratchSequence& operator=(const ScratchSequence&) = delete;
  ~ScratchSequence() {
    for (std::size_t b = 1; b < block_count_; ++b) PyMem_Free(blocks_[b]);
  }

  // Makes room for one more value; may throw, and leaves the sequence as it was if it does.
  void make_room() {
    if (fill_ == capacity_) [[unlikely]]
      add_block();
  }
  // Appends after make_room(); cannot fail.
  void push(T value) noexcept {
    last_[fill_++] = value;
    ++size_;
  }

  std::size_t size() const noexcept { return size_; }
  // How many values read() has given.
  std::size_t read_count() const noexcept { return read_count_; }
  // The next value in order; only while read_count() < size().
  T read() noexcept {
    if (read_at_ == read_capacity_) [[unlikely]] {
      read_capacity_ = capacity_of(++read_block_);
      read_at_ = 0;
    }
    ++read_count_;
    return blocks_[read_block_][read_at_++];
  }

 private:
  // Enough blocks for more values than memory holds.
  static constexpr std::size_t kMaxBlocks = 4 * sizeof(std::size_t) - 4;

  static constexpr std::size_t capacity_of(std::size_t block) noexcept {
    return kFirstCapacity << (2 * block);
  }

  QUORIL_NOINLINE void add_block() {
    if (block_count_ == kMaxBlocks) throw std::bad_alloc();
    const std::size_t capacity = capacity_of(block_count_);
    if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(T)) throw std::bad_alloc();
    void* values = PyMem_Malloc(capacity * sizeof(T));
    if (values == nullptr) throw std::bad_alloc();
    last_ = blocks_[block_count_++] = static_cast<T*>(values);
    fill_ = 0;
    capacity_ = capacity;
  }

  T first_[kFirstCapacity];
  std::array<T*, kMaxBlocks> blocks_{first_};
  std::size_t block_count_ = 1;
  T* last_ = first_;  // the block being filled: fill_ of its capacity_ values are in use
  std::size_t fill_ = 0;
  std::size_t capacity_ = kFirstCapacity;
  std::size_t size_ = 0;
  std::size_t read_block_ = 0;  // the block being read: read_at_ of its read_capacity_ are read
  std::size_t read_at_ = 0;
  std::size_t read_capacity_ = kFirstCapacity;
  std::size_t read_count_ = 0;
};

// The (head, payload) pairs gathered so far. It owns their references until take() hands them
// on, pair by pair in order, and releases those it still holds when it goes.
class SectionList {
 public:
  struct Pair {
    PyObject* head;
    PyObject* payload;
  };

  SectionList() noexcept = default;
  SectionList(const SectionList&) = delete;
  SectionList& operator=(const SectionList&) = delete;
  ~SectionList() {
    while (pairs_.read_count() < pairs_.size()) {
      const Pair pair = pairs_.read();
      Py_DECREF(pair.head);
      Py_DECREF(pair.payload);
    }
  }

  void append(Ref head, Ref payload) {
    pairs_.make_room();  // if this throws, head and payload are released on the way out
    pairs_.push(Pair{head.release(), payload.release()});
  }

  std::size_t size() const noexcept { return pairs_.size(); }
  // The next pair in order, with both references.
  Pair take() noexcept { return pairs_.read(); }

 private:
  ScratchSequence<Pair> pairs_;
};

bool starts_with_pair(std::string_view text, char first, char second) noexcept {
  return text.size() >= 2 && text[0] == first && text[1] == second;
}

// Payloads from this size on are copied by copy_large_text(), in steps of this many bytes of
// the new object's memory (a power of two, well inside the second-level cache).
constexpr std::size_t kLargeCopyFrom = std::size_t{1} << 20;
constexpr std::size_t kLargeCopyStep = std::size_t{256} << 10;

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// Whether the step [at, at + size) of a new object's memory has not been written yet, judged by
// its first whole page, and, if so, whether the kernel has now provided all its whole pages for
// writing, in one system call (a kernel older than 5.14 cannot). A step without a whole page
// has nothing to provide and counts as new.
bool provide_new_pages(char* at, std::size_t size) noexcept {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(at) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(at) + size) & ~(page - 1);
  if (end <= begin) return true;
  unsigned char resident = 1;
  if (mincore(reinterpret_cast<void*>(begin), page, &resident) != 0 || (resident & 1) != 0) {
    return false;
  }
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}
#else
bool provide_new_pages(char*, std::size_t) noexcept { return false; }
#endif

// Copies a large text into the memory of a new object. That memory is often new to the
// process (the allocator maps large blocks afresh), and the kernel clears each new page when it
// is first written: copied in one go, the cleared lines have left the cache before the copy
// overwrites them, and each page costs a fault of its own. Instead the copy goes in steps,
// from the end backwards, and each step's pages are provided in one call just before its bytes
// are copied, so they are still cached; the end of the body, which the scan read last, is
// still cached too. Memory that is already in use (a block reused from the heap, which is new
// at its end if at all) is copied in one go from the first step that finds it so.
void copy_large_text(char* to, const char* from, std::size_t size) noexcept {
  const auto base = reinterpret_cast<std::uintptr_t>(to);
  std::size_t end = size;
  while (end > 0) {
    // Steps are aligned in the object's memory, so that each one covers whole pages.
    const std::uintptr_t step_at = (base + end - 1) & ~std::uintptr_t{kLargeCopyStep - 1};
    const std::size_t start = step_at > base ? step_at - base : 0;
    if (!provide_new_pages(to + start, end - start)) break;
    std::memcpy(to + start, from + start, end - start);
    end = start;
  }
  std::memcpy(to, from, end);
}

// Kept out of line, so that the small copies of the many short heads and payloads stay lean.
QUORIL_NOINLINE Ref copy_large_bytes(std::string_view text) {
  Ref bytes =
      require_object(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text.size())));
  // A new bytes object may be written until it is shared.
  char* contents = PyBytes_AsString(bytes.get());
  if (contents == nullptr) [[unlikely]] {
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    fail_internal("bytes contents pointer is null");
  }
  copy_large_text(contents, text.data(), text.size());
  return bytes;
}

Ref copy_bytes(std::string_view text) {
  if (text.size() >= kLargeCopyFrom) [[unlikely]]
    return copy_large_bytes(text);
  return require_object(
      PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A rest of the body that is not all of it is copied for bytes.split up to this size; a longer
// one is searched by bytes.find (see Occurrences). A rest under 30,000 bytes gets CPython's plain
// search, whose copy in bytes.find took twice as long as split's over text that makes it compare
// often (a 32 KiB body of a delimiter's tails after an occurrence: 2.1x the reference when up to
// 16 KiB were copied, 0.93x now).
constexpr std::size_t kSplitCopyUpTo = std::size_t{32} << 10;

// The occurrences of the delimiter in the body, leftmost first and never overlapping: the
// scan's, and, once the scan hands over, the interpreter's own (the base type's methods, so no
// subclass's override runs), from the end of the last occurrence (or the body's start), where
// the reference splitter's search runs from. Not from where the scan handed over: the
// interpreter's search costs what the reference's costs only from the same start (over periodic
// text, started a few bytes on, it took up to 4.2x as long; over 1 MiB of a 12-byte slice of a
// 238-byte delimiter, 5.7x; on a short rest, where it runs another search, 15x), and the scan
// spent on the stretch it searches again no more than the line search.hpp states. The whole
// body, or a rest of up to kSplitCopyUpTo bytes, goes to bytes.split, the reference's own call
// (on a copy of the rest), and the offsets follow from the pieces' lengths: the interpreter
// compiles the same search more than once, and over periodic text bytes.find's copy took up to
// 2.4x as long as split's on the same bytes (1.6x on a kept 4 KiB shape). A long rest goes to
// bytes.find, called once per occurrence: there the two searches cost about the same, and the
// copy of the rest (new memory, which the kernel clears first) cost more than the difference.
class Occurrences {
 public:
  Occurrences(const Searcher& searcher, PyObject* body_object, std::string_view body,
              PyObject* delimiter_object, std::string_view delimiter) noexcept
      : scan_(searcher, body, true),
        body_object_(body_object),
        body_(body),
        delimiter_(delimiter),
        delimiter_object_(delimiter_object) {}

  // The next occurrence, or kNoMatch (for good).
  Result<std::size_t> next() {
    if (!handed_over_) [[likely]] {
      const std::size_t found = scan_.next();
      if (found != Searcher::Scan::kHandedOver) [[likely]] {
        resume_ = found + delimiter_.size();
        return found;
      }
    }
    return next_after_hand_over();
  }

 private:
  // Out of line, so that the scan's path stays lean.
  QUORIL_NOINLINE Result<std::size_t> next_after_hand_over() {
    if (!handed_over_) {
      handed_over_ = true;
      Result<void> ready = hand_over();
      if (ready.failed()) return std::move(ready.failure());
    }
    if (pieces_) return next_piece();
    if (resume_ == kNoMatch) return kNoMatch;
    return find_from_resume();
  }

  Result<void> hand_over() {
    // A plain bytes delimiter is passed as it is; any other is copied, so that the interpreter
    // reads the very bytes this search was given (a subclass may export other bytes as a buffer).
    if (PyBytes_CheckExact(delimiter_object_)) {
      needle_ = Ref::borrow(delimiter_object_);
    } else {
      needle_ = Ref::steal(
          PyBytes_FromStringAndSize(delimiter_.data(), static_cast<Py_ssize_t>(delimiter_.size())));
      if (!needle_) return take_pending_failure();
    }
    if (resume_ != 0 && body_.size() - resume_ > kSplitCopyUpTo) {
      find_ = bytes_find_method();
      if (find_ == nullptr) return take_pending_failure();
      return {};
    }
    PyObject* split = bytes_split_method();
    if (split == nullptr) return take_pending_failure();
    Ref rest;
    if (resume_ == 0) {
      rest = Ref::borrow(body_object_);
    } else {
      const std::string_view tail = body_.substr(resume_);
      rest =
          Ref::steal(PyBytes_FromStringAndSize(tail.data(), static_cast<Py_ssize_t>(tail.size())));
      if (!rest) return take_pending_failure();
    }
    PyObject* arguments[] = {rest.get(), needle_.get()};
    pieces_ = Ref::steal(PyObject_Vectorcall(split, arguments, 2, nullptr));
    if (!pieces_) return take_pending_failure();
    const Py_ssize_t count = PyList_Size(pieces_.get());
    if (count < 1) {
      if (PyErr_Occurred() != nullptr) return take_pending_failure();
      fail_internal("bytes.split returned no pieces");
    }
    piece_count_ = static_cast<std::size_t>(count);
    return {};
  }

  // The occurrence after the next of bytes.split's pieces, or kNoMatch after the last piece.
  Result<std::size_t> next_piece() {
    if (piece_ + 1 >= piece_count_) {
      pieces_.reset();
      resume_ = kNoMatch;
      return kNoMatch;
    }
    const Py_ssize_t length =
        PyBytes_Size(PyList_GetItem(pieces_.get(), static_cast<Py_ssize_t>(piece_++)));
    if (length < 0) return take_pending_failure();
    const std::size_t at = resume_ + static_cast<std::size_t>(length);
    resume_ = at + delimiter_.size();
    return at;
  }

  Result<std::size_t> find_from_resume() {
    Ref start = Ref::steal(PyLong_FromSize_t(resume_));
    if (!start) return take_pending_failure();
    PyObject* arguments[] = {body_object_, needle_.get(), start.get()};
    Ref found = Ref::steal(PyObject_Vectorcall(find_, arguments, 3, nullptr));
    if (!found) return take_pending_failure();
    const Py_ssize_t at = PyLong_AsSsize_t(found.get());
    if (at == -1 && PyErr_Occurred() != nullptr) return take_pending_failure();
    if (at < 0) {
      resume_ = kNoMatch;
      return kNoMatch;
    }
    resume_ = static_cast<std::size_t>(at) + delimiter_.size();
    return static_cast<std::size_t>(at);
  }

  Searcher::Scan scan_;
  PyObject* body_object_;  // borrowed: a bytes object (or subclass) whose bytes are the body
  std::string_view body_;
  std::string_view delimiter_;
  bool handed_over_ = false;
  // The end of the last occurrence (0 before the first): where the rest begins; kNoMatch once
  // the interpreter has found no more.
  std::size_t resume_ = 0;
  PyObject* delimiter_object_;  // borrowed: a bytes object (or subclass) of the delimiter
  Ref needle_;                  // the delimiter as a plain bytes object
  PyObject* find_ = nullptr;    // bytes.find, unbound (process-wide), for a long rest
  Ref pieces_;                  // bytes.split's pieces of a short rest, until the last is taken
  std::size_t piece_count_ = 0;
  std::size_t piece_ = 0;  // pieces_[piece_] is the next piece to be taken
};

// Walks the body once, section by section, and gathers the (head, payload) pairs: each
// section is taken as soon as the search has found the delimiter that ends it, while its bytes
// are still cached. A body shorter than the delimiter is not searched at all, so that nothing is
// prepared for a delimiter it cannot hold.
Result<void> gather_pairs(PyObject* body_object, std::string_view body, PyObject* delimiter_object,
                          std::string_view delimiter, SectionList& pairs) {
  if (body.size() < delimiter.size()) return {};
  const Searcher searcher(delimiter);
  Occurrences occurrences(searcher, body_object, body, delimiter_object, delimiter);
  const BlankLineFinder find_blank_line = best_blank_line_finder();
  const auto* text = reinterpret_cast<const unsigned char*>(body.data());
  Result<std::size_t> first = occurrences.next();
  if (first.failed()) return std::move(first.failure());
  std::size_t found = first.value();
  while (found != kNoMatch) {
    const std::size_t start = found + delimiter.size();
    Result<std::size_t> following = occurrences.next();
    if (following.failed()) return std::move(following.failure());
    found = following.value();
    std::string_view section =
        body.substr(start, (found == kNoMatch ? body.size() : found) - start);
    if (starts_with_pair(section, '-', '-')) break;  // the closing marker ends the walk
    if (starts_with_pair(section, '\r', '\n')) section.remove_prefix(2);
    // Searched within this section only, so the walk reads each byte at most once (the kernel
    // may read on to the body's end, but uses no byte beyond the section).
    const auto* at = reinterpret_cast<const unsigned char*>(section.data());
    const std::size_t separator =
        find_blank_line(at, section.size(), static_cast<std::size_t>(text + body.size() - at));
    if (separator == kNoMatch) continue;
    const std::string_view head = section.substr(0, separator);
    std::string_view payload = section.substr(separator + kBlankLine.size());
    if (payload.size() >= 2 && payload[payload.size() - 2] == '\r' &&
        payload[payload.size() - 1] == '\n') {
      payload.remove_suffix(2);
    }
    Ref head_bytes = copy_bytes(head);
    Ref payload_bytes = copy_bytes(payload);
    pairs.append(std::move(head_bytes), std::move(payload_bytes));
  }
  return {};
}

}  // namespace

Result<Ref> split_sections(PyObject* body_object, std::string_view body, PyObject* delimiter_object,
                           std::string_view delimiter) {
  if (delimiter.empty()) return Failure::type_error(kEmptyDelimiter);

  SectionList pairs;
  Result<void> gathered = gather_pairs(body_object, body, delimiter_object, delimiter, pairs);
  if (gathered.failed()) return std::move(gathered.failure());

  const std::size_t count = pairs.size();
  Ref list = require_object(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    Ref tuple = require_object(PyTuple_New(2));
    // Both set-item calls take over the reference they are given; the containers are new and
    // the indices in range, so they cannot fail.
    const SectionList::Pair pair = pairs.take();
    PyTuple_SetItem(tuple.get(), 0, pair.head);
    PyTuple_SetItem(tuple.get(), 1, pair.payload);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list;
}

}  // namespace quoril::multipart
