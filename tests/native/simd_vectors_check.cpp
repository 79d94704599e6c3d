// Checks every typed-lane vector of src/simd/ (Vector) that this processor runs against plain
// lane-by-lane definitions: widen (byte i of memory to lane i), load (value i to lane i), splat,
// &, |, +, > (for values below the lane's top bit), incremented over a comparison, shifted left
// and right (bits beyond the lane dropped), select over a comparison and over from_bits, store,
// and compress_store into units of 8, 16 and 32 bits
// (the lanes whose bit is set, in order; nothing written past kLanes units). Random bytes and
// bytes around the edges the transcoders test, at every offset, with random and edge masks.
// Prints one line per failure, the vectors it skipped, and a closing count.
//
// Stand-alone, for any target (cross-compiled and run under an emulator as well):
//   c++ -std=c++20 -Isrc src/cpu_features.cpp tests/native/simd_vectors_check.cpp
//       [-DQUORIL_SIMD_PORTABLE_ONLY]
// tests/test_native_checks.py builds and runs it both ways.
#include "cpu_features.hpp"
#include "simd/simd.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace simd = quoril::simd;
using quoril::Isa;

namespace {

constexpr std::size_t kMostLanes = 32;
constexpr std::size_t kData = 128;
constexpr std::size_t kOffsets = kData - kMostLanes - 1;
constexpr std::uint32_t kFill = 0xA5A5A5A5U;

// What one vector type computed at one offset, every lane widened to 32 bits.
struct Observed {
  std::size_t lanes = 0;
  std::uint32_t widened[kMostLanes];
  std::uint32_t loaded[kMostLanes];
  std::uint32_t splat[kMostLanes];
  std::uint32_t both[kMostLanes];    // a & b
  std::uint32_t either[kMostLanes];  // a | b
  std::uint32_t sum[kMostLanes];     // a + b
  std::uint32_t left3[kMostLanes];
  std::uint32_t left12[kMostLanes];
  std::uint32_t right2[kMostLanes];
  std::uint32_t larger[kMostLanes];   // select(a > b, a, b)
  std::uint32_t counted[kMostLanes];  // a.incremented(a > b)
  std::uint32_t picked[kMostLanes];   // select(from_bits(bits), a, b)
  // compress_store of a into each width of unit, with room for kMostLanes more as a guard, and
  // the count of units it reported.
  std::uint8_t compressed8[2 * kMostLanes];
  std::uint16_t compressed16[2 * kMostLanes];
  std::uint32_t compressed32[2 * kMostLanes];
  std::size_t counts[3];
};

template <class V, class Unit>
void compress_into(const V& a, std::uint64_t bits, Unit* out, std::size_t& count) noexcept {
  for (std::size_t i = 0; i < 2 * kMostLanes; ++i) out[i] = static_cast<Unit>(kFill);
  count = static_cast<std::size_t>(a.compress_store(out, bits) - out);
}

template <class V>
void observe(const unsigned char* data, std::uint64_t bits, Observed& seen) noexcept {
  using T = typename V::Lane;
  constexpr std::size_t kLanes = V::kLanes;
  seen.lanes = kLanes;
  const V a = V::widen(data);
  const V b = V::widen(data + 1);
  const auto keep = [](std::uint32_t* into, const V& v) {
    T lanes[kLanes];
    v.store(lanes);
    for (std::size_t i = 0; i < kLanes; ++i) into[i] = lanes[i];
  };
  keep(seen.widened, a);
  T values[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) values[i] = static_cast<T>(data[i] * 0x01030507U);
  keep(seen.loaded, V::load(values));
  keep(seen.splat, V::splat(static_cast<T>(data[0] * 0x101U)));
  keep(seen.both, a & b);
  keep(seen.either, a | b);
  keep(seen.sum, a + b.template shifted<8>());
  keep(seen.left3, a.template shifted<3>());
  keep(seen.left12, a.template shifted<12>());
  keep(seen.right2, a.template shifted<-2>());
  keep(seen.larger, V::select(a > b, a, b));
  keep(seen.counted, a.incremented(a > b));
  keep(seen.picked, V::select(V::from_bits(bits), a, b));
  compress_into(a, bits, seen.compressed8, seen.counts[0]);
  compress_into(a, bits, seen.compressed16, seen.counts[1]);
  compress_into(a, bits, seen.compressed32, seen.counts[2]);
}

using Observer = void (*)(const unsigned char*, std::uint64_t, Observed&) noexcept;

QUORIL_SIMD_FLATTEN void observe_portable32x1(const unsigned char* data, std::uint64_t bits,
                                              Observed& seen) noexcept {
  observe<simd::portable::Vector<std::uint32_t, 1>>(data, bits, seen);
}
QUORIL_SIMD_FLATTEN void observe_portable16(const unsigned char* data, std::uint64_t bits,
                                            Observed& seen) noexcept {
  observe<simd::portable::Vector<std::uint16_t, 16>>(data, bits, seen);
}
QUORIL_SIMD_FLATTEN void observe_portable32(const unsigned char* data, std::uint64_t bits,
                                            Observed& seen) noexcept {
  observe<simd::portable::Vector<std::uint32_t, 16>>(data, bits, seen);
}
#if defined(QUORIL_SIMD_X86_64)
QUORIL_SIMD_FLATTEN void observe_sse2_16(const unsigned char* data, std::uint64_t bits,
                                         Observed& seen) noexcept {
  observe<simd::sse2::Vector<std::uint16_t>>(data, bits, seen);
}
QUORIL_SIMD_FLATTEN void observe_sse2_32(const unsigned char* data, std::uint64_t bits,
                                         Observed& seen) noexcept {
  observe<simd::sse2::Vector<std::uint32_t>>(data, bits, seen);
}
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) void observe_avx512_16x16(
    const unsigned char* data, std::uint64_t bits, Observed& seen) noexcept {
  observe<simd::avx512::Vector<std::uint16_t, 16>>(data, bits, seen);
}
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_TARGET) void observe_avx512_32x16(
    const unsigned char* data, std::uint64_t bits, Observed& seen) noexcept {
  observe<simd::avx512::Vector<std::uint32_t, 16>>(data, bits, seen);
}
QUORIL_SIMD_FLATTEN QUORIL_SIMD_TARGET(QUORIL_SIMD_AVX512_VBMI2_TARGET) void observe_vbmi2_16x32(
    const unsigned char* data, std::uint64_t bits, Observed& seen) noexcept {
  observe<simd::avx512::Vector<std::uint16_t, 32>>(data, bits, seen);
}
#endif

long checks = 0;
long failures = 0;

void expect(bool ok, const char* name, const char* what, std::size_t offset) {
  ++checks;
  if (ok) return;
  ++failures;
  if (failures <= 30) std::printf("FAIL %s: %s at offset %zu\n", name, what, offset);
}

template <class Unit>
bool compressed_as_expected(const Unit* out, std::size_t count, const std::uint32_t* lanes,
                            std::size_t n, std::uint64_t bits, std::uint32_t lane_mask) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (((bits >> i) & 1) == 0) continue;
    if (out[at] != static_cast<Unit>(lanes[i] & lane_mask)) return false;
    ++at;
  }
  if (count != at) return false;
  // Up to kLanes units written; none past them.
  for (std::size_t i = n; i < 2 * kMostLanes; ++i) {
    if (out[i] != static_cast<Unit>(kFill)) return false;
  }
  return true;
}

void compare(const char* name, std::size_t lane_bytes, const unsigned char* data,
             std::uint64_t bits, std::size_t offset, const Observed& seen) {
  const std::size_t n = seen.lanes;
  const std::uint32_t mask = lane_bytes == 2 ? 0xFFFFU : 0xFFFFFFFFU;
  bool widened = true, loaded = true, counted = true, splat = true, both = true, either = true,
       sum = true, left3 = true, left12 = true, right2 = true, larger = true, picked = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = data[i];
    const std::uint32_t b = data[i + 1];
    widened &= seen.widened[i] == a;
    loaded &= seen.loaded[i] == ((a * 0x01030507U) & mask);
    counted &= seen.counted[i] == (a > b ? a + 1 : a);
    splat &= seen.splat[i] == ((data[0] * 0x101U) & mask);
    both &= seen.both[i] == (a & b);
    either &= seen.either[i] == (a | b);
    sum &= seen.sum[i] == ((a + (b << 8)) & mask);
    left3 &= seen.left3[i] == ((a << 3) & mask);
    left12 &= seen.left12[i] == ((a << 12) & mask);
    right2 &= seen.right2[i] == (a >> 2);
    larger &= seen.larger[i] == (a > b ? a : b);
    picked &= seen.picked[i] == (((bits >> i) & 1) != 0 ? a : b);
  }
  expect(widened, name, "widen/store", offset);
  expect(loaded, name, "load", offset);
  expect(splat, name, "splat", offset);
  expect(both, name, "&", offset);
  expect(either, name, "|", offset);
  expect(sum, name, "+", offset);
  expect(left3, name, "shifted<3>", offset);
  expect(left12, name, "shifted<12>", offset);
  expect(right2, name, "shifted<-2>", offset);
  expect(larger, name, "select(>)", offset);
  expect(counted, name, "incremented(>)", offset);
  expect(picked, name, "select(from_bits)", offset);
  expect(compressed_as_expected(seen.compressed8, seen.counts[0], seen.widened, n, bits, 0xFF),
         name, "compress_store to 8 bits", offset);
  expect(compressed_as_expected(seen.compressed16, seen.counts[1], seen.widened, n, bits, 0xFFFF),
         name, "compress_store to 16 bits", offset);
  expect(compressed_as_expected(seen.compressed32, seen.counts[2], seen.widened, n, bits, mask),
         name, "compress_store to 32 bits", offset);
}

}  // namespace

int main() {
  struct Tested {
    const char* name;
    Observer observer;
    std::size_t lane_bytes;
    bool runs;
  };
  const Tested vectors[] = {
      {"portable 32x1", observe_portable32x1, 4, true},
      {"portable 16x16", observe_portable16, 2, true},
      {"portable 32x16", observe_portable32, 4, true},
#if defined(QUORIL_SIMD_X86_64)
      {"sse2 16x8", observe_sse2_16, 2, quoril::isa_available(Isa::kSse2)},
      {"sse2 32x4", observe_sse2_32, 4, quoril::isa_available(Isa::kSse2)},
      {"avx512 16x16", observe_avx512_16x16, 2, quoril::isa_available(Isa::kAvx512)},
      {"avx512 32x16", observe_avx512_32x16, 4, quoril::isa_available(Isa::kAvx512)},
      {"avx512 16x32 (VBMI2)", observe_vbmi2_16x32, 2,
       quoril::isa_available(Isa::kAvx512) && quoril::avx512_vbmi2_available()},
#endif
  };
  std::mt19937_64 random(20261216);
  // Bytes around the edges the transcoders compare with, and either end.
  const unsigned char edges[] = {0x00, 0x01, 0x3F, 0x40, 0x7F, 0x80, 0xBF,
                                 0xC0, 0xDF, 0xE0, 0xEF, 0xF0, 0xF4, 0xFF};
  const std::uint64_t edge_masks[] = {0,
                                      ~std::uint64_t{0},
                                      1,
                                      std::uint64_t{1} << 31,
                                      0x5555555555555555ULL,
                                      0x8000000000008001ULL};
  static Observed seen;
  for (const Tested& vector : vectors) {
    if (!vector.runs) {
      std::printf("skipped %s: not run by this processor\n", vector.name);
      continue;
    }
    std::printf("checking %s\n", vector.name);
    for (int round = 0; round < 1000; ++round) {
      unsigned char data[kData];
      for (unsigned char& byte : data) {
        byte =
            round % 3 == 0 ? static_cast<unsigned char>(random()) : edges[random() % sizeof edges];
      }
      for (std::size_t offset = 0; offset < kOffsets; ++offset) {
        const std::uint64_t bits = offset % 4 == 0 ? edge_masks[(offset / 4) % 6] : random();
        vector.observer(data + offset, bits, seen);
        compare(vector.name, vector.lane_bytes, data + offset, bits, offset, seen);
      }
    }
  }
  std::printf("simd vectors: %ld checks, %ld failures\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
