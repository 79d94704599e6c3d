// Compares the substring search kernels with each other, with the two-way matcher and with a
// naive search, over generated inputs and hostile patterns. Built and run by
// tests/test_multipart_search_kernels.py; prints one line per failure and a closing count.
//
// QUORIL_CHECK_SWEEP=small in the environment runs every family of inputs with a sixteenth of
// the rounds and of the large sizes (the block edges and the small exhaustive sweep stay whole):
// for runs under an emulator, where the full sweep takes many minutes.
#include "check_random.hpp"
#include "multipart/search.hpp"
#include "simd/platform.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mp = quoril::multipart;

namespace {

struct Tally {
  long checks = 0;
  long failures = 0;
  long fallbacks = 0;         // full scans that the two-way matcher finished
  long benign_fallbacks = 0;  // of those, on inputs meant to be harmless
  long prepared = 0;          // two-way matchers that computed their factorisation
  long changed = 0;           // full scans that changed their probes
};
Tally tally;

// 1 for the full sweep, 16 for the small one.
std::size_t shrink = 1;

// A size or a count of rounds of the full sweep, cut down for the small one.
std::size_t sized(std::size_t full) { return std::max<std::size_t>(full / shrink, 1); }

std::size_t naive_find(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return mp::kNoMatch;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (std::memcmp(haystack.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return mp::kNoMatch;
}

// Every occurrence, leftmost first and never overlapping.
std::vector<std::size_t> naive_all(std::string_view haystack, std::string_view needle) {
  std::vector<std::size_t> found;
  std::size_t from = 0;
  while (from <= haystack.size()) {
    const std::size_t at = naive_find(haystack.substr(from), needle);
    if (at == mp::kNoMatch) break;
    found.push_back(from + at);
    from += at + needle.size();
  }
  return found;
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 48)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  if (text.size() > 48) out += "...";
  return out;
}

void fail(const char* what, std::string_view haystack, std::string_view needle, std::size_t got,
          std::size_t want) {
  ++tally.failures;
  if (tally.failures <= 30) {
    std::printf("FAIL %s: haystack[%zu]=\"%s\" needle[%zu]=\"%s\" got %zd want %zd\n", what,
                haystack.size(), printable(haystack).c_str(), needle.size(),
                printable(needle).c_str(), static_cast<std::ptrdiff_t>(got),
                static_cast<std::ptrdiff_t>(want));
  }
}

// In the order of the enumeration, so that a kind's value indexes its name.
const mp::KernelKind kKinds[] = {mp::KernelKind::kScalar, mp::KernelKind::kMemchr,
                                 mp::KernelKind::kSse2,   mp::KernelKind::kAvx2,
                                 mp::KernelKind::kNeon,   mp::KernelKind::kPortableBlocks,
                                 mp::KernelKind::kAvx512};
const char* const kKindNames[] = {"scalar", "memchr",          "sse2",  "avx2",
                                  "neon",   "portable-blocks", "avx512"};

// One case: every kernel, every searcher, the two-way matcher and the naive search agree.
// The haystack is copied into a heap block of exactly its size, so that a sanitizer build
// reports any read past its end.
void check(std::string_view haystack_text, std::string_view needle, bool benign = false) {
  std::unique_ptr<char[]> exact(new char[haystack_text.size()]);
  if (!haystack_text.empty()) std::memcpy(exact.get(), haystack_text.data(), haystack_text.size());
  const std::string_view haystack(exact.get(), haystack_text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(haystack.data());

  const std::size_t want = naive_find(haystack, needle);
  ++tally.checks;
  // The two-way matcher with each kind's sifting instructions.
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    if (mp::kernel_for(kKinds[k]) == nullptr) continue;
    ++tally.checks;
    mp::TwoWayMatcher matcher(needle, kKinds[k]);
    const std::size_t two_way = matcher.find(bytes, haystack.size());
    if (k == 0) tally.prepared += matcher.prepared();
    if (two_way != want) {
      fail((std::string("two-way, ") + kKindNames[k]).c_str(), haystack, needle, two_way, want);
    }
    // The same with no plain windows: two-way windows (and the sifting) from the first compare.
    ++tally.checks;
    const std::size_t windows =
        mp::TwoWayMatcher(needle, kKinds[k], false).find(bytes, haystack.size());
    if (windows != want) {
      fail((std::string("two-way windows, ") + kKindNames[k]).c_str(), haystack, needle, windows,
           want);
    }
  }

  const mp::NeedlePlan plan = mp::NeedlePlan::make(needle);
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    const mp::Kernel kernel = mp::kernel_for(kKinds[k]);
    if (kernel == nullptr) continue;
    ++tally.checks;
    const mp::Searcher searcher(needle, kKinds[k]);
    const std::size_t got = searcher.find(haystack);
    if (got != want) fail(kKindNames[k], haystack, needle, got, want);
    // All occurrences in one scan, against the naive search restarted after each one.
    ++tally.checks;
    mp::Searcher::Scan all(searcher, haystack);
    std::vector<std::size_t> occurrences;
    for (std::size_t at; (at = all.next()) != mp::kNoMatch;) occurrences.push_back(at);
    if (all.next() != mp::kNoMatch) fail("scan goes on after its end", haystack, needle, 0, 0);
    const std::vector<std::size_t> wanted = naive_all(haystack, needle);
    if (occurrences != wanted) {
      fail((std::string(kKindNames[k]) + " scan of all").c_str(), haystack, needle,
           occurrences.size(), wanted.size());
    }
    if (k == 0) {
      tally.fallbacks += all.on_fallback();
      tally.changed += all.changed_probes();
      if (all.on_fallback() && benign) ++tally.benign_fallbacks;
    }
    // The bound of search.hpp: the meter never passes its line by more than the one failed
    // candidate that crossed it.
    if (!needle.empty()) {
      using Meter = mp::ScanMeter;
      const std::size_t line = all.meter().line(haystack.size());
      const std::size_t one = Meter::kCandidateTicks + needle.size();
      if (all.meter().spent() > line + one) {
        fail("meter past its line", haystack, needle, all.meter().spent(), line);
      }
    }
    if (haystack.size() < needle.size()) continue;
    // The kernel's candidates, listed in calls of varying reach from a varying start: the same
    // for every kernel, and exactly the starts whose probe bytes are the needle's.
    {
      const mp::NeedlePlan& listed_plan = plan;
      const mp::Kernel listing = mp::kernel_for(kKinds[k]);
      ++tally.checks;
      const std::size_t end = haystack.size() - needle.size() + 1;
      const std::size_t first = (haystack.size() * 7) % end;
      std::vector<std::size_t> candidates;
      std::size_t out[mp::kCandidateRoom];
      for (std::size_t from = first, reach = 1; from < end; reach = reach * 3 + 1) {
        const std::size_t to = std::min(end, from + reach);
        const mp::CandidateRun run = listing(listed_plan, bytes, from, to, out);
        if (run.next <= from || run.next > to || run.count > mp::kCandidateRoom) {
          fail((std::string(kKindNames[k]) + " candidate run").c_str(), haystack, needle, run.next,
               to);
          break;
        }
        candidates.insert(candidates.end(), out, out + run.count);
        from = run.next;
      }
      std::vector<std::size_t> expected;
      for (std::size_t start = first; start < end; ++start) {
        bool passes = true;
        for (std::size_t p = 0; p < listed_plan.probe.size(); ++p) {
          passes &= bytes[start + listed_plan.probe[p]] == listed_plan.bytes[listed_plan.probe[p]];
        }
        if (passes) expected.push_back(start);
      }
      if (candidates != expected) {
        fail((std::string(kKindNames[k]) + " candidates").c_str(), haystack, needle,
             candidates.size(), expected.size());
      }
    }
  }
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Every needle up to 5 bytes and every haystack up to 10 bytes over a two-letter alphabet.
void exhaustive_small() {
  for (std::size_t m = 1; m <= 5; ++m) {
    for (std::size_t needle_bits = 0; needle_bits < (1u << m); ++needle_bits) {
      std::string needle(m, 'a');
      for (std::size_t i = 0; i < m; ++i) needle[i] = (needle_bits >> i) & 1 ? 'b' : 'a';
      for (std::size_t n = 0; n <= 10; ++n) {
        for (std::size_t bits = 0; bits < (1u << n); ++bits) {
          std::string haystack(n, 'a');
          for (std::size_t i = 0; i < n; ++i) haystack[i] = (bits >> i) & 1 ? 'b' : 'a';
          check(haystack, needle);
        }
      }
    }
  }
}

// One occurrence at every offset of fillers whose lengths straddle the block sizes, with a
// near miss (the needle with one byte changed) elsewhere in the filler.
void block_edges() {
  const std::size_t needle_lengths[] = {1, 2, 3, 4, 5, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70};
  const std::size_t haystack_lengths[] = {0,  1,  2,  15, 16, 17, 31,  32,  33,  47, 48,
                                          63, 64, 65, 95, 96, 97, 127, 128, 129, 200};
  Random random{0x9e3779b97f4a7c15ULL};
  for (std::size_t m : needle_lengths) {
    std::string needle = "--" + random.text(m, "-\r\nXab");
    needle.resize(m);
    std::string near_miss = needle;
    near_miss[m / 2] = near_miss[m / 2] == 'Z' ? 'Y' : 'Z';
    for (std::size_t n : haystack_lengths) {
      for (const char* filler : {"-", "\r\n", "a"}) {
        std::string base = repeat(filler, n + 1).substr(0, n);
        check(base, needle, true);
        for (std::size_t at = 0; at + m <= n; ++at) {
          std::string haystack = base;
          haystack.replace(at, m, needle);
          check(haystack, needle);
          std::string missed = base;
          missed.replace(at, m, near_miss);
          check(missed, needle, true);
          if (at + 2 * m <= n) {
            std::string both = missed;
            both.replace(at + m, m, needle);
            check(both, needle);
          }
        }
      }
    }
  }
}

// Random needles and haystacks over small alphabets, and needles cut out of the haystack.
void generated() {
  Random random{0x243f6a8885a308d3ULL};
  const std::string_view alphabets[] = {"ab", "-\r\n", "-\r\nX", "abc", "-"};
  for (std::size_t round = 0; round < sized(20000); ++round) {
    const std::string_view alphabet = alphabets[random.below(std::size(alphabets))];
    const std::size_t n = random.below(300);
    std::string haystack = random.text(n, alphabet);
    std::string needle;
    if (n > 0 && random.below(2) == 0) {
      const std::size_t at = random.below(n);
      needle = haystack.substr(at, 1 + random.below(std::min<std::size_t>(n - at, 80)));
    } else {
      needle = random.text(1 + random.below(20), alphabet);
    }
    check(haystack, needle);
  }
  // Arbitrary bytes: candidates are rare, so no scan may give up here.
  for (std::size_t round = 0; round < sized(2000); ++round) {
    std::string haystack(random.below(5000), '\0');
    for (char& c : haystack) c = static_cast<char>(random.next() & 0xff);
    std::string needle = "--" + random.text(2 + random.below(60), "0123456789abcdefXYZ-");
    if (round % 3 == 0 && haystack.size() > needle.size()) {
      haystack.replace(random.below(haystack.size() - needle.size()), needle.size(), needle);
    }
    check(haystack, needle, true);
  }
}

// Inputs that make candidates fail late, again and again.
void hostile() {
  const std::string dashes_x = repeat("-", 68) + "X-";
  check(repeat("-", sized(1 << 20)), dashes_x);
  check(repeat("-", sized(1 << 20)) + dashes_x, dashes_x);
  check(repeat("-", 3000) + "X-" + repeat("-", 3000), dashes_x);

  const std::string period_two = repeat("ab", 35);
  check(repeat(repeat("ab", 34) + "aX", sized(4000)), period_two);
  check(repeat(repeat("ab", 34) + "aX", sized(4000)) + period_two, period_two);

  const std::string runs = repeat("a", 200);
  check(repeat(repeat("a", 199) + "b", sized(2000)), runs);
  check(repeat(repeat("a", 199) + "b", sized(2000)) + runs, runs);

  const std::string middle = repeat("-", 100) + "X" + repeat("-", 100);
  check(repeat(repeat("-", 100) + "Y" + repeat("-", 100) + "-", sized(2000)), middle);
  check(repeat("-", sized(150000)) + middle, middle);

  // Needles compared in chunks (longer than 256 bytes).
  const std::size_t long_length = sized(64 * 1024);
  const std::string long_dashes = repeat("-", long_length);
  check(repeat("-", sized(1 << 21)), long_dashes);
  check(repeat(repeat("-", long_length - 1) + "\n", 20), long_dashes);
  check(repeat("-", sized(1 << 18)), repeat("-", long_length - 2) + "X-");

  const std::string blank = "\r\n\r\n";
  check(repeat("\r\n\r", sized(20000)), blank);
  check(repeat("\r\n\r", sized(20000)) + blank, blank);
  check(repeat("\n\r\n", sized(20000)), blank);

  Random random{0x13198a2e03707344ULL};
  for (std::size_t round = 0; round < sized(400); ++round) {
    const std::string unit = random.text(1 + random.below(6), "ab");
    const std::string needle = repeat(unit, 1 + random.below(40));
    std::string haystack = repeat(unit, 1 + random.below(3000));
    for (int defects = 0; defects < 5 && !haystack.empty(); ++defects) {
      haystack[random.below(haystack.size())] = 'c';
    }
    check(haystack, needle);
  }
}

// Needles with a short period (the two-way matcher sifts the haystack for them): text that
// keeps the period for about as long as the needle, in every phase, ending at every offset of
// a 64-offset block, cut off by a foreign byte or by the haystack's end.
void periodic_stretches() {
  const std::string_view units[] = {"-", "ab", "aab", "abcab"};
  for (const std::string_view unit : units) {
    const std::size_t p = unit.size();
    const std::string text = repeat(unit, 400 / p);
    for (const std::size_t m : {63 + p, 64 + p, 65 + p, 128 + p, 64 + 2 * p, 200 / p * p}) {
      const std::string needle = text.substr(0, m);
      // The small sweep takes every fifth lead, so the stretches still end at many offsets of
      // a block.
      for (std::size_t lead = 0; lead < 66; lead += shrink == 1 ? 1 : 5) {
        for (std::size_t phase = 0; phase < p; ++phase) {
          for (const std::size_t stretch : {m - 2, m - 1, m, m + 1, m + p + 1}) {
            const std::string periodic = text.substr(phase, stretch);
            const std::string front = repeat("Z", lead) + periodic;
            check(front, needle);
            check(front + "Z" + periodic, needle);
            check(front + "Z" + repeat("Y", lead % 7) + needle, needle);
          }
        }
      }
    }
  }
}

// The shapes that were slowest against the reference splitter (bench/hostile_shapes.py): client
// delimiters over bodies of their own bytes, a delimiter over copies of itself less its last
// byte or with one byte changed, near-periodic delimiters, random small alphabets. Each has an
// occurrence planted near its end, and each must make the scan choose new probes.
void client_shapes() {
  const std::string delimiters[] = {
      "--9f4c9427264d39338df47ad6d557899e",
      "------WebKitFormBoundary0zWuvMyW34ZFvm4N",
      "-----------------------------4451927916654511543547750",
      "--------------------------ac0ae8b29aa03ad7",
      "--e69800048d476df181dd2c6bbc504012d6c3b698f36c72dba2a42995db50",
      "--===============0438584616451418871==",
  };
  const long fallbacks_before = tally.fallbacks;
  for (const std::string& d : delimiters) {
    const std::size_t m = d.size();
    std::vector<std::string> units = {d.substr(m - 2), d.substr(m - 3), d.substr(0, m - 1)};
    std::string changed = d;
    changed[m / 2 + 3] = static_cast<char>(changed[m / 2 + 3] + 1);
    units.push_back(changed);
    for (const std::string& unit : units) {
      const std::string body = repeat(unit, sized(40000) / unit.size());
      check(body, d);
      check(body + d + unit, d);
    }
  }
  const std::string near_periodic = repeat("ab", 30) + "X" + repeat("ab", 5);
  check(repeat("ab", sized(20000)) + near_periodic, near_periodic);
  Random random{0x082efa98ec4e6c89ULL};
  const std::string small = random.text(76, "abc");
  check(random.text(sized(60000), "abc") + small, small);
  if (tally.fallbacks == fallbacks_before) {
    ++tally.failures;
    std::printf("FAIL no client shape handed a scan to the two-way matcher\n");
  }
}

// The shapes an adversarial search found against the scan's rules: long needles (130 to 300
// bytes) over two or three letters with bodies of near copies; the same at RFC lengths; a
// short periodic prefix then other text; long needles over text without their bytes (the
// matcher from the start) and over text of their own letters (its pair shifts).
void adversarial_shapes() {
  Random random{0x452821e638d01377ULL};
  for (std::size_t round = 0; round < sized(60); ++round) {
    const std::string_view alphabet = round % 2 == 0 ? "ab" : "abc";
    const std::size_t m = round % 3 == 0 ? 40 + random.below(33) : 130 + random.below(170);
    const std::string needle = random.text(m, alphabet);
    std::string body;
    while (body.size() < sized(20000)) {
      std::string copy = needle;
      copy[random.below(m)] = alphabet[random.below(alphabet.size())];
      body += copy;
    }
    check(body, needle);
    body.replace(random.below(body.size() - m), m, needle);
    check(body, needle);
  }
  const std::string_view hex = "0123456789abcdef";
  for (const std::size_t m : {200, 256, 300, 1000, 4096}) {
    const std::string foreign = random.text(m, "ghijklmnopqrstuvwxyz");
    const std::string own = random.text(m, hex);
    std::string body = random.text(sized(1 << 16), hex);
    check(body, foreign);
    check(body, own);
    check(body + foreign + body, foreign);
    body.replace(body.size() / 2, m, own);
    check(body, own);
  }
  // Long needles, whose kernel pass outgrows the line after the allowance whatever the text:
  // over text without their bytes, and with an occurrence past the hand-over.
  for (const std::size_t m : {96, 200, 1000}) {
    const std::string needle = random.text(m, "wxyz");
    std::string body = random.text(sized(1 << 18), "0123");
    check(body, needle);
    body.replace(body.size() - 2 * m, m, needle);
    check(body, needle);
  }
  // A periodic prefix, then random text of the needle's letters, then the needle.
  const std::string client = "--" + random.text(32, hex);
  for (std::size_t round = 0; round < sized(40); ++round) {
    std::string body;
    for (int piece = 0; piece < 3; ++piece) {
      const std::string unit = client.substr(random.below(client.size() - 3), 2 + random.below(2));
      body += repeat(unit, 100 + random.below(300));
    }
    body += random.text(sized(8000), hex);
    check(body, client);
    check(body + client, client);
  }
}

}  // namespace

int main() {
  const char* sweep = std::getenv("QUORIL_CHECK_SWEEP");
  if (sweep != nullptr && std::strcmp(sweep, "small") == 0) shrink = 16;
  std::printf("sweep: %s\n", shrink == 1 ? "full" : "small (QUORIL_CHECK_SWEEP=small)");
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    std::printf("kernel %s: %s\n", kKindNames[k],
                mp::kernel_for(kKinds[k]) != nullptr ? "available" : "not available");
  }
  std::printf("best kernel: %s\n", kKindNames[static_cast<int>(mp::best_kernel_kind())]);
  // The vector kernels of this build's architecture are its baseline: they must run here.
#if defined(QUORIL_SIMD_X86_64)
  const mp::KernelKind baseline = mp::KernelKind::kSse2;
#elif defined(QUORIL_SIMD_NEON)
  const mp::KernelKind baseline = mp::KernelKind::kNeon;
#else
  const mp::KernelKind baseline = mp::KernelKind::kPortableBlocks;
#endif
  if (mp::kernel_for(baseline) == nullptr) {
    ++tally.failures;
    std::printf("FAIL the baseline kernel %s is not available\n",
                kKindNames[static_cast<int>(baseline)]);
  }
  exhaustive_small();
  block_edges();
  generated();
  hostile();
  periodic_stretches();
  client_shapes();
  adversarial_shapes();
  std::printf("full scans finished by two-way: %ld (on harmless inputs: %ld)\n", tally.fallbacks,
              tally.benign_fallbacks);
  std::printf("two-way matchers that computed their factorisation: %ld\n", tally.prepared);
  std::printf("full scans that changed their probes: %ld\n", tally.changed);
  if (tally.fallbacks == 0 || tally.prepared == 0 || tally.changed == 0) {
    ++tally.failures;
    std::printf("FAIL a path of the search was never taken\n");
  }
  if (tally.benign_fallbacks != 0) {
    ++tally.failures;
    std::printf("FAIL a harmless input handed a scan to the two-way matcher\n");
  }
  std::printf("search kernels: %ld checks, %ld failures\n", tally.checks, tally.failures);
  return tally.failures == 0 ? 0 : 1;
}
