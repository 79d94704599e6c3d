// Checks every block type of src/simd/ that this processor runs against plain byte-by-byte
// definitions: load and store, splat, ==, < (unsigned), high_bit, |, &, any(), bits() with lane i
// being the byte at offset i, first_lane and last_lane. Random bytes and bytes chosen around the
// edges of the signed and unsigned orders, at every offset. Prints one line per failure, the levels
// it skipped, and a closing count.
//
// Stand-alone, for any target (cross-compiled and run under an emulator as well):
//   c++ -std=c++20 -Isrc src/cpu_features.cpp tests/native/simd_blocks_check.cpp
//       [-DQUORIL_SIMD_PORTABLE_ONLY]
// tests/test_native_checks.py builds and runs it both ways.
#include "cpu_features.hpp"
#include "simd/simd.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace simd = quoril::simd;
using quoril::Isa;

namespace {

// Each data set is 256 bytes, and every block type is checked at every offset from the same
// buffer.
constexpr std::size_t kData = 256;
constexpr std::size_t kWidest = 64;
// 256 - 2 * 64 = 128 offsets. The furthest read is the "next" block at offset 128, which ends at
// byte 192 for a 64-byte block, so every load stays inside the buffer.
constexpr std::size_t kOffsets = kData - 2 * kWidest;

// What one level computed for every offset of one data set.
struct Observed {
  // Lane count of the block that filled the record; compare checks only this many lanes and stored
  // bytes per offset.
  std::size_t bytes = 0;
  std::uint64_t equal_splat[kOffsets];
  std::uint64_t less_splat[kOffsets];
  std::uint64_t equal_next[kOffsets];  // block at offset against the block one byte on
  std::uint64_t less_next[kOffsets];
  std::uint64_t either[kOffsets];         // equal_splat | less_next
  std::uint64_t both[kOffsets];           // equal_next & less_splat
  std::uint64_t high_and_less[kOffsets];  // high_bit & less_splat
  std::uint64_t high_bit[kOffsets];
  bool any_high_bit[kOffsets];
  bool any_equal[kOffsets];
  // first and last use -1 for an empty mask, the same convention compare builds its reference
  // with.
  int first[kOffsets];  // of less_next, -1 when empty
  int last[kOffsets];
  // Only the first bytes entries of each row are written; compare reads no further, so rows left
  // from a wider level do no harm.
  unsigned char stored[kOffsets][kWidest];
};

template <class Block>
void observe(const unsigned char* data, unsigned char probe, Observed& seen) noexcept {
  // Every operation is applied to the same loaded blocks, so a mismatch in compare points to a
  // single operation at a single offset.
  seen.bytes = Block::kBytes;
  for (std::size_t offset = 0; offset < kOffsets; ++offset) {
    const Block block = Block::load(data + offset);
    const Block next = Block::load(data + offset + 1);
    const Block splat = Block::splat(probe);
    seen.equal_splat[offset] = (block == splat).bits();
    seen.less_splat[offset] = (block < splat).bits();
    seen.equal_next[offset] = (block == next).bits();
    const auto less = block < next;
    seen.less_next[offset] = less.bits();
    seen.either[offset] = ((block == splat) | less).bits();
    seen.both[offset] = ((block == next) & (block < splat)).bits();
    seen.high_and_less[offset] = (block.high_bit() & (block < splat)).bits();
    seen.any_equal[offset] = (block == splat).any();
    seen.high_bit[offset] = block.high_bit().bits();
    seen.any_high_bit[offset] = (block.high_bit() | (block == splat)).any();
    const auto mask = less.bits();
    // first_lane and last_lane are only called on a nonzero mask; an empty mask records -1
    // directly.
    seen.first[offset] = mask == 0 ? -1 : simd::first_lane(mask);
    seen.last[offset] = mask == 0 ? -1 : simd::last_lane(mask);
    block.store(seen.stored[offset]);
  }
}

// Each wrapper turns one block type into a function with the shared Observer signature, so
// observer_for can choose a level at run time.
QUORIL_SIMD_FLATTEN void observe_portable(const unsigned char* data, unsigned char probe,
                                          Observed& seen) noexcept {
  observe<simd::portable::Block>(data, probe, seen);
}
#if defined(QUORIL_SIMD_X86_64)
QUORIL_SIMD_FLATTEN void observe_sse2(const unsigned char* data, unsigned char probe,
                                      Observed& seen) noexcept {
  observe<simd::sse2::Block>(data, probe, seen);
}
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX2_TARGET) void observe_avx2(
    const unsigned char* data, unsigned char probe, Observed& seen) noexcept {
  observe<simd::avx2::Block>(data, probe, seen);
}
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) void observe_avx512(
    const unsigned char* data, unsigned char probe, Observed& seen) noexcept {
  observe<simd::avx512::Block>(data, probe, seen);
}
#endif
#if defined(QUORIL_SIMD_NEON)
QUORIL_SIMD_FLATTEN void observe_neon(const unsigned char* data, unsigned char probe,
                                      Observed& seen) noexcept {
  observe<simd::neon::Block>(data, probe, seen);
}
#endif

using Observer = void (*)(const unsigned char*, unsigned char, Observed&) noexcept;

Observer observer_for(Isa isa) noexcept {
  // A level compiled in but not run by this processor gives nullptr here, before the switch, so
  // its wrapper is never called.
  if (!quoril::isa_available(isa)) return nullptr;
  switch (isa) {
    case Isa::kPortable:
      return &observe_portable;
#if defined(QUORIL_SIMD_X86_64)
    case Isa::kSse2:
      return &observe_sse2;
    case Isa::kAvx2:
      return &observe_avx2;
    case Isa::kAvx512:
      return &observe_avx512;
#endif
#if defined(QUORIL_SIMD_NEON)
    case Isa::kNeon:
      return &observe_neon;
#endif
    // Levels whose case is not compiled in for this target also give nullptr, and main reports
    // them as skipped.
    default:
      return nullptr;
  }
}

long checks = 0;
long failures = 0;

void expect(bool ok, const char* isa, const char* what, std::size_t offset) {
  ++checks;
  if (ok) return;
  ++failures;
  // Every failure is counted, but only the first 30 are printed so a broken level cannot flood the
  // output.
  if (failures <= 30) std::printf("FAIL %s: %s at offset %zu\n", isa, what, offset);
}

// Builds the expected masks byte by byte, with lane i as bit i. For example, with a 16-byte block
// at offset 0, if only data[3] equals the probe, equal_splat is 0x8.
void compare(const char* isa, const unsigned char* data, unsigned char probe,
             const Observed& seen) {
  const std::size_t n = seen.bytes;
  for (std::size_t offset = 0; offset < kOffsets; ++offset) {
    std::uint64_t equal_splat = 0, less_splat = 0, equal_next = 0, less_next = 0, high_bit = 0;
    for (std::size_t lane = 0; lane < n; ++lane) {
      const unsigned char a = data[offset + lane];
      const unsigned char b = data[offset + lane + 1];
      const std::uint64_t bit = std::uint64_t{1} << lane;
      if (a == probe) equal_splat |= bit;
      if (a < probe) less_splat |= bit;
      if (a == b) equal_next |= bit;
      if (a < b) less_next |= bit;
      // The high bit is the byte's top bit, so 0x80 through 0xFF set their lane.
      if (a >= 0x80) high_bit |= bit;
    }
    // first and last are the lowest and highest set lanes of the reference less_next, found by
    // scanning. They stay -1 when no lane is set.
    int first = -1, last = -1;
    for (std::size_t lane = 0; lane < n; ++lane) {
      if ((less_next >> lane) & 1) {
        if (first < 0) first = static_cast<int>(lane);
        last = static_cast<int>(lane);
      }
    }
    expect(seen.equal_splat[offset] == equal_splat, isa, "== splat", offset);
    expect(seen.less_splat[offset] == less_splat, isa, "< splat", offset);
    expect(seen.equal_next[offset] == equal_next, isa, "== block", offset);
    expect(seen.less_next[offset] == less_next, isa, "< block", offset);
    expect(seen.either[offset] == (equal_splat | less_next), isa, "|", offset);
    expect(seen.both[offset] == (equal_next & less_splat), isa, "&", offset);
    expect(seen.high_and_less[offset] == (high_bit & less_splat), isa, "high_bit & <", offset);
    expect(seen.any_equal[offset] == (equal_splat != 0), isa, "any", offset);
    expect(seen.high_bit[offset] == high_bit, isa, "high_bit", offset);
    expect(seen.any_high_bit[offset] == ((high_bit | equal_splat) != 0), isa,
           "high_bit | ==", offset);
    expect(seen.first[offset] == first, isa, "first_lane", offset);
    expect(seen.last[offset] == last, isa, "last_lane", offset);
    // The stored copy must match the source bytes exactly over the block's width.
    expect(std::memcmp(seen.stored[offset], data + offset, n) == 0, isa, "load/store", offset);
  }
}

}  // namespace

int main() {
  // A fixed seed makes every run see the same data, so a reported failure can be reproduced.
  std::mt19937 random(20261215);
  // Bytes around the edges of both orders, and the few the kernels look for.
  const unsigned char edges[] = {0x00, 0x01, 0x1F, 0x20, 0x21, 0x22, 0x5C, 0x7E, 0x7F,
                                 0x80, 0x81, 0xBF, 0xC0, 0xFE, 0xFF, '-',  '\r', '\n'};
  // Static, so the record of about 17 KB is kept off the stack and reused across levels and
  // rounds.
  static Observed seen;
  for (const Isa isa : quoril::kAllIsas) {
    const Observer observer = observer_for(isa);
    if (observer == nullptr) {
      std::printf("skipped %s: not in this build or not run by this processor\n",
                  quoril::isa_name(isa));
      continue;
    }
    std::printf("checking %s\n", quoril::isa_name(isa));
    // Rounds 0, 3, 6 and so on (100 of the 300) use uniformly random bytes. The rest draw only
    // from edges, so equal runs and order boundaries are frequent.
    for (int round = 0; round < 300; ++round) {
      unsigned char data[kData];
      for (unsigned char& byte : data) {
        // 0x7F and 0x80 are neighbours in unsigned order but lie at opposite ends in signed order,
        // so a signed compare would set the wrong < bits for them.
        byte =
            round % 3 == 0 ? static_cast<unsigned char>(random()) : edges[random() % sizeof edges];
      }
      // The probe cycles through all 18 edge bytes, so each one is used against both kinds of
      // data.
      const unsigned char probe = edges[static_cast<std::size_t>(round) % sizeof edges];
      observer(data, probe, seen);
      compare(quoril::isa_name(isa), data, probe, seen);
    }
  }
  std::printf("simd blocks: %ld checks, %ld failures\n", checks, failures);
  // The exit status is nonzero if any check failed, including the unprinted ones past the
  // thirtieth.
  return failures == 0 ? 0 : 1;
}
