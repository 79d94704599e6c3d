// Checks the float text writer (src/json/float_text.hpp) against Dragonbox's shortest digits
// (ties away from zero, trailing zeros removed), written positionally by a plain reference.
// Run without arguments: several million doubles from the families where shortest-digit
// writers go wrong, each written also by the portable form of the writer's text (uniformly random
// bit patterns over the accepted range, dyadic values whose exact decimal is one digit longer than
// the shortest, short decimals and their neighbours, neighbours of powers of two and ten and of the
// range's ends), each also by the AVX-512 IFMA form where the processor has it, the IFMA digits for
// every eight-digit half, and the 128-bit product against its portable form; prints a line per
// failure and a closing count. Run with
// `--random COUNT [THREADS [SEED]]`: COUNT uniformly random accepted non-integral doubles on
// THREADS threads (default: all), for long runs outside the test suite.
#include "cpu_features.hpp"
#include "json/float_text.hpp"

#include <dragonbox/dragonbox.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr double kLowerLimit = 0.0001;
constexpr double kTwoTo52 = 4503599627370496.0;
// Biased exponents of the accepted magnitudes that can be non-integral: 2^-14 up to 2^51.
constexpr std::uint64_t kLowBiasedExponent = 1023 - 14;
constexpr std::uint64_t kHighBiasedExponent = 1023 + 51;

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// The writer's domain: positive, accepted, not integral.
bool in_domain(double x) { return x >= kLowerLimit && x < kTwoTo52 && x != std::trunc(x); }

// A small, fast generator (SplitMix64) so that every run and every thread is reproducible.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

// A uniformly random bit pattern with an exponent that can give a non-integral accepted value;
// the caller keeps it when it is in the domain.
double random_candidate(Random& random) {
  const std::uint64_t exponent =
      kLowBiasedExponent + random.below(kHighBiasedExponent - kLowBiasedExponent + 1);
  return from_bits((exponent << 52) | (random.next() & ((std::uint64_t{1} << 52) - 1)));
}

// Positional text of significand * 10^exponent (a non-integral value below 10^16).
std::size_t positional(char* out, std::uint64_t significand, int exponent) {
  char digits[24];
  const auto count = static_cast<int>(std::to_chars(digits, digits + 24, significand).ptr - digits);
  const int point = count + exponent;
  char* at = out;
  if (point <= 0) {
    *at++ = '0';
    *at++ = '.';
    for (int i = 0; i < -point; ++i) *at++ = '0';
    std::memcpy(at, digits, static_cast<std::size_t>(count));
    at += count;
  } else {
    std::memcpy(at, digits, static_cast<std::size_t>(point));
    at += point;
    *at++ = '.';
    std::memcpy(at, digits + point, static_cast<std::size_t>(count - point));
    at += count - point;
  }
  return static_cast<std::size_t>(at - out);
}

std::size_t reference_text(char* out, double x) {
  namespace policy = jkj::dragonbox::policy;
  const auto decimal =
      jkj::dragonbox::to_decimal(x, policy::sign::ignore, policy::trailing_zero::remove,
                                 policy::binary_to_decimal_rounding::away_from_zero);
  return positional(out, decimal.significand, decimal.exponent);
}

// Whether two shortest digit strings are equally near x: then the two tie rules differ.
bool is_tie(double x) {
  namespace policy = jkj::dragonbox::policy;
  const auto away =
      jkj::dragonbox::to_decimal(x, policy::sign::ignore, policy::trailing_zero::remove,
                                 policy::binary_to_decimal_rounding::away_from_zero);
  const auto toward =
      jkj::dragonbox::to_decimal(x, policy::sign::ignore, policy::trailing_zero::remove,
                                 policy::binary_to_decimal_rounding::toward_zero);
  return away.significand != toward.significand || away.exponent != toward.exponent;
}

struct Tally {
  long checks = 0;
  long failures = 0;
  long outside = 0;  // candidates outside the writer's domain, not checked
};

std::atomic<long> printed{0};

void fail(const char* what, double x, const char* ours, std::size_t length, const char* want,
          std::size_t want_length, Tally& tally) {
  ++tally.failures;
  if (printed.fetch_add(1) < 30) {
    std::printf("FAIL %s %.17g (bits 0x%016llx): wrote %.*s, want %.*s\n", what, x,
                static_cast<unsigned long long>(bits_of(x)), static_cast<int>(length), ours,
                static_cast<int>(want_length), want);
  }
}

// The writer against the reference, and its IFMA form (where the processor has it) against the
// writer; with `both_forms`, also the portable form of its text against the one the writer uses.
void check(double x, Tally& tally, bool both_forms = true) {
  if (!in_domain(x)) {
    ++tally.outside;
    return;
  }
  ++tally.checks;
  namespace json = quoril::json;
  char ours[64];
  char reference[64];
  const auto length =
      static_cast<std::size_t>(json::write_non_integral_float(ours, bits_of(x)) - ours);
  const std::size_t reference_length = reference_text(reference, x);
  if (length != reference_length || std::memcmp(ours, reference, length) != 0) {
    fail("writer", x, ours, length, reference, reference_length, tally);
  }
#if defined(QUORIL_FLOAT_TEXT_IFMA)
  if (quoril::avx512_ifma_available()) {
    char ifma[64];
    const auto ifma_length =
        static_cast<std::size_t>(json::write_non_integral_float_ifma(ifma, bits_of(x)) - ifma);
    if (ifma_length != length || std::memcmp(ifma, ours, length) != 0) {
      fail("IFMA form", x, ifma, ifma_length, ours, length, tally);
    }
  }
#endif
  if (!both_forms) return;
  char portable[64];
  const auto digits = json::float_text::shortest_digits(bits_of(x));
  const auto portable_length = static_cast<std::size_t>(
      json::float_text::write_positional_portable(portable, digits) - portable);
  if (portable_length != length || std::memcmp(portable, ours, length) != 0) {
    fail("portable form", x, portable, portable_length, ours, length, tally);
  }
}

void report(const char* family, const Tally& tally) {
  std::printf("%-34s %10ld checked %8ld outside the domain %ld failures\n", family, tally.checks,
              tally.outside, tally.failures);
}

void add(Tally& total, const Tally& part) {
  total.checks += part.checks;
  total.failures += part.failures;
  total.outside += part.outside;
}

Tally random_family(Random& random, long count, bool both_forms = true) {
  Tally tally;
  while (tally.checks < count) check(random_candidate(random), tally, both_forms);
  return tally;
}

// x and `count` doubles on either side of it.
Tally neighbours(double x, int count) {
  Tally tally;
  check(x, tally);
  double below = x;
  double above = x;
  for (int i = 0; i < count; ++i) {
    below = std::nextafter(below, 0.0);
    above = std::nextafter(above, 1e300);
    check(below, tally);
    check(above, tally);
  }
  return tally;
}

// n / 2^s whose exact decimal has `length` significant digits: with 16 or 17 the shortest
// string is often one digit shorter and exactly half a unit away on either side.
Tally dyadic_family(Random& random, long per_shift, long& ties) {
  Tally tally;
  for (int s = 1; s <= 66; ++s) {
    std::uint64_t five_power = 1;
    bool fits = true;
    for (int i = 0; i < s; ++i) {
      if (five_power > UINT64_MAX / 5) fits = false;
      five_power *= 5;
    }
    if (!fits) break;
    for (int length = 2; length <= 17; ++length) {
      // n * 5^s in [10^(length-1), 10^length), n odd, n below 2^53.
      std::uint64_t low = 1;
      for (int i = 1; i < length; ++i) low *= 10;
      const std::uint64_t high = low * 10;
      const std::uint64_t n_low = (low + five_power - 1) / five_power;
      std::uint64_t n_high = (high - 1) / five_power;
      if (n_high >= (std::uint64_t{1} << 53)) n_high = (std::uint64_t{1} << 53) - 1;
      if (n_low > n_high) continue;
      const long tries = length >= 16 ? per_shift : per_shift / 16 + 1;
      for (long i = 0; i < tries; ++i) {
        const std::uint64_t n = (n_low + random.below(n_high - n_low + 1)) | 1;
        if (n > n_high) continue;
        const double x = std::ldexp(static_cast<double>(n), -s);
        const long before = tally.checks;
        check(x, tally);
        if (tally.checks != before && is_tie(x)) ++ties;
      }
    }
  }
  return tally;
}

// d * 10^k for d below 10^4, read by strtod, and two doubles on either side of each.
Tally short_decimal_family() {
  Tally tally;
  char text[32];
  for (int k = -8; k <= 16; ++k) {
    for (int d = 1; d < 10000; ++d) {
      std::snprintf(text, sizeof text, "%de%d", d, k);
      add(tally, neighbours(std::strtod(text, nullptr), 2));
    }
  }
  return tally;
}

Tally landmark_family() {
  Tally tally;
  for (int k = -14; k <= 53; ++k) add(tally, neighbours(std::ldexp(1.0, k), 1000));
  char text[32];
  for (int k = -4; k <= 16; ++k) {
    std::snprintf(text, sizeof text, "1e%d", k);
    add(tally, neighbours(std::strtod(text, nullptr), 1000));
  }
  return tally;
}

long product_checks(Random& random, long count, long& failures) {
  const std::uint64_t edges[] = {
      0, 1, 2, 0xFFFFFFFF, 0x100000000, 0xFFFFFFFFFFFFFFFF, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF};
  long checks = 0;
  const auto compare = [&](std::uint64_t a, std::uint64_t b) {
    ++checks;
    const auto fast = quoril::json::float_text::multiply(a, b);
    const auto portable = quoril::json::float_text::multiply_portable(a, b);
    if (fast.high == portable.high && fast.low == portable.low) return;
    ++failures;
    if (printed.fetch_add(1) < 30) {
      std::printf("FAIL product 0x%016llx * 0x%016llx\n", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    }
  };
  for (auto a : edges) {
    for (auto b : edges) compare(a, b);
  }
  for (long i = 0; i < count; ++i) compare(random.next(), random.next());
  return checks;
}

// Each form of the sixteen-digit text against the portable one, over values with every number
// of trailing zeros.
long digit_text_checks(Random& random, long count, long& failures) {
  namespace text = quoril::json::float_text;
  long checks = 0;
  std::uint64_t power = 1;
  for (int zeros = 0; zeros <= 15; ++zeros, power *= 10) {
    for (long i = 0; i < count; ++i) {
      const std::uint64_t value =
          (1000000000000000 + random.below(9000000000000000)) / power * power;
      const text::DigitText portable = text::digit_text_portable(value);
      char digits[24];
      std::to_chars(digits, digits + 24, value);
      char written[16];
      text::store_text(written, portable.first);
      text::store_text(written + 8, portable.second);
      bool same = std::memcmp(written, digits, 16) == 0;
      int trailing = 0;
      while (trailing < 15 && digits[15 - trailing] == '0') ++trailing;
      same = same && portable.trailing_zeros == trailing;
#if defined(QUORIL_FLOAT_TEXT_SSE2)
      const text::DigitText sse2 = text::digit_text_sse2(value);
      same = same && sse2.first == portable.first && sse2.second == portable.second &&
             sse2.trailing_zeros == portable.trailing_zeros;
#endif
      ++checks;
      if (same) continue;
      ++failures;
      if (printed.fetch_add(1) < 30) {
        std::printf("FAIL digit text of %llu\n", static_cast<unsigned long long>(value));
      }
    }
  }
  return checks;
}

#if defined(QUORIL_FLOAT_TEXT_IFMA)
// The IFMA form of the sixteen-digit text for every eight-digit value in each half: the lower
// half takes every value from 0 to 10^8 - 1 and the upper half, alongside, every value from
// 10^7 up (the first half of a sixteen-digit value); both are compared with decimal counters.
long ifma_digit_checks(long& failures) {
  namespace text = quoril::json::float_text;
  char expected[17] = "1000000000000000";
  std::uint64_t upper = 10000000;
  long checks = 0;
  for (std::uint64_t lower = 0; lower < 100000000; ++lower) {
    const text::DigitVector vector = text::digit_vector_ifma(upper * 100000000 + lower);
    char written[16];
    std::memcpy(written, &vector.text, 16);
    int trailing = 0;
    while (trailing < 15 && expected[15 - trailing] == '0') ++trailing;
    ++checks;
    if (std::memcmp(written, expected, 16) != 0 || vector.trailing_zeros != trailing) {
      ++failures;
      if (printed.fetch_add(1) < 30) {
        std::printf("FAIL IFMA digits of %.16s: %.16s, %d trailing zeros\n", expected, written,
                    vector.trailing_zeros);
      }
    }
    // Both counters up by one; the upper one starts again at 10^7 after 10^8 - 1.
    for (int i = 15; i >= 8 && ++expected[i] > '9'; --i) expected[i] = '0';
    if (++upper == 100000000) {
      upper = 10000000;
      std::memcpy(expected, "10000000", 8);
    } else {
      for (int i = 7; i >= 0 && ++expected[i] > '9'; --i) expected[i] = '0';
    }
  }
  return checks;
}
#endif

int run_suite() {
  Random random(20240611);
  Tally total;
  long product_failures = 0;
  const long products = product_checks(random, 1000000, product_failures);
  std::printf("%-34s %10ld checked %ld failures\n", "128-bit product vs portable", products,
              product_failures);
  total.checks += products;
  total.failures += product_failures;
  long text_failures = 0;
  const long texts = digit_text_checks(random, 20000, text_failures);
  std::printf("%-34s %10ld checked %ld failures\n", "16-digit text forms", texts, text_failures);
  total.checks += texts;
  total.failures += text_failures;

#if defined(QUORIL_FLOAT_TEXT_IFMA)
  if (quoril::avx512_ifma_available()) {
    long ifma_failures = 0;
    const long ifma_digits = ifma_digit_checks(ifma_failures);
    std::printf("%-34s %10ld checked %ld failures\n", "IFMA digits, every 8-digit half",
                ifma_digits, ifma_failures);
    total.checks += ifma_digits;
    total.failures += ifma_failures;
  } else {
    std::printf("IFMA digits: skipped, this processor has no AVX-512 IFMA\n");
  }
#else
  std::printf("IFMA digits: skipped, not built for this target\n");
#endif

  const Tally uniform = random_family(random, 3000000);
  report("uniformly random bit patterns", uniform);
  long ties = 0;
  const Tally dyadic = dyadic_family(random, 4000, ties);
  report("dyadic, one digit past shortest", dyadic);
  std::printf("%-34s %10ld of them ties\n", "", ties);
  const Tally decimals = short_decimal_family();
  report("d * 10^k and +-2 ulps", decimals);
  const Tally landmarks = landmark_family();
  report("+-1000 ulps of 2^k, 10^k, limits", landmarks);
  for (const Tally* part : {&uniform, &dyadic, &decimals, &landmarks}) add(total, *part);
  if (ties < 1000) {
    std::printf("FAIL too few ties among the dyadic values: %ld\n", ties);
    ++total.failures;
  }
  std::printf("float text: %ld checks, %ld failures\n", total.checks, total.failures);
  return total.failures == 0 ? 0 : 1;
}

// Splits the count into chunks that the threads take in turn, each chunk with its own seed, and
// reports progress now and then.
int run_random(long count, unsigned threads, std::uint64_t seed) {
  constexpr long kChunk = 10000000;
  const long chunks = (count + kChunk - 1) / kChunk;
  std::atomic<long> next_chunk{0};
  std::atomic<long> done{0};
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (long chunk; (chunk = next_chunk.fetch_add(1)) < chunks;) {
        Random random(seed ^ (0x632BE59BD9B4E019ULL * static_cast<std::uint64_t>(chunk + 1)));
        const long share = chunk + 1 < chunks ? kChunk : count - chunk * kChunk;
        add(tallies[t], random_family(random, share, false));
        const long finished = done.fetch_add(1) + 1;
        if (finished % 100 == 0) {
          std::printf("%ld of %ld chunks\n", finished, chunks);
          std::fflush(stdout);
        }
      }
    });
  }
  Tally total;
  for (unsigned t = 0; t < threads; ++t) {
    workers[t].join();
    add(total, tallies[t]);
  }
  std::printf("seed %llu, %u threads, %ld candidates outside the domain skipped\n",
              static_cast<unsigned long long>(seed), threads, total.outside);
  std::printf("float text random: %ld checks, %ld failures\n", total.checks, total.failures);
  return total.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--random") == 0) {
    const long count = std::atol(argv[2]);
    unsigned threads =
        argc >= 4 ? static_cast<unsigned>(std::atoi(argv[3])) : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    const std::uint64_t seed =
        argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : std::random_device{}();
    return run_random(count, threads, seed);
  }
  return run_suite();
}
