// Heap blocks that each thread keeps between calls: the text's buffer and the memory of its
// re-encodings. A block of a few hundred kilobytes and more is handed back to the system when
// freed, and faulting its pages in again on the next call cost more than what is written in
// them (20,000 short strs mixing CJK and ASCII: 632 faults, 1.2 ms of a 1.9 ms call).
#pragma once

#include <cstddef>

namespace quoril::json {

enum class KeptUse { kText, kReencoding };

// Only blocks from this size on go through here: smaller ones stay in the allocator's own
// reuse, and reaching the thread's blocks costs a call into the thread-local storage.
inline constexpr std::size_t kKeptFrom = std::size_t{256} << 10;

// A block of at least `bytes` (the kept one when it is large enough, else a new one), and its
// size in `size`; throws std::bad_alloc when there is no memory.
void* take_kept(KeptUse use, std::size_t bytes, std::size_t& size);

// Takes back a block of `size` bytes from take_kept (or from std::malloc): kept for the next
// call when it is the larger of it and the one kept and no larger than the use's cap (8 MiB for
// text, 16 MiB for re-encodings), freed otherwise.
void give_back_kept(KeptUse use, void* block, std::size_t size) noexcept;

}  // namespace quoril::json
