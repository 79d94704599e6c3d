// The heap blocks each thread keeps between calls (kept_memory.hpp): one a use, up to its cap,
// freed when the thread ends.
#include "json/kept_memory.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace quoril::json {
namespace {

struct Kept {
  void* block = nullptr;
  std::size_t size = 0;
};

struct KeptBlocks {
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    for (Kept& kept : blocks) std::free(kept.block);
  }
  // One slot for each KeptUse, indexed by its enumerator value: kText uses blocks[0] and
  // kReencoding uses blocks[1].
  Kept blocks[2];
};

// Each thread reaches only its own slots, and the destructor frees whatever is still kept when the
// thread ends.
thread_local KeptBlocks kept_blocks;

constexpr std::size_t cap(KeptUse use) noexcept {
  return use == KeptUse::kText ? std::size_t{8} << 20 : std::size_t{16} << 20;
}

}  // namespace

void* take_kept(KeptUse use, std::size_t bytes, std::size_t& size) {
  Kept& kept = kept_blocks.blocks[static_cast<int>(use)];
  if (kept.block != nullptr && kept.size >= bytes) {
    size = kept.size;
    // Emptying the slot means a second take before the give-back gets a new block instead of the
    // same one.
    return std::exchange(kept.block, nullptr);
  }
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  size = bytes;
  return block;
}

void give_back_kept(KeptUse use, void* block, std::size_t size) noexcept {
  Kept& kept = kept_blocks.blocks[static_cast<int>(use)];
  // Example: with 1 MiB kept, a 512 KiB block is freed, a 2 MiB one replaces it, and a 9 MiB text
  // block is freed.
  if (size > cap(use) || (kept.block != nullptr && kept.size >= size)) {
    std::free(block);
    return;
  }
  std::free(kept.block);
  kept.block = block;
  kept.size = size;
}

}  // namespace quoril::json
