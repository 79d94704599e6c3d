// Checks the re-encodings of UTF-8 text into UTF-16, Latin-1 and UTF-32 (src/json/result_text.cpp),
// the kernels of every instruction set this processor runs, against a character-by-character
// reference, and that none writes past its room: random texts of 0 to 300 characters drawn from
// alphabets of ASCII, Latin-1, BMP and astral characters (runs of one kind, and random mixes, which
// put every length of character at every place of a block and across block edges), each
// copied to the very end of a heap block, so that a read past the text is one past the block
// (AddressSanitizer, where the checks are built with it, reports it). Also the widest character
// of a byte, the counts that decide whether to re-encode (text_mix), and a str's characters
// written as the UTF-8 of a JSON string (src/json/utf8_from_units.cpp, every table of its writers
// this processor runs). Prints one line per failure (the first 30) and a closing count. With
// QUORIL_CHECK_SWEEP=small (under an emulator), a tenth of the rounds.
//
// Stand-alone: c++ -std=c++20 -Isrc src/cpu_features.cpp src/json/result_text.cpp
//   src/json/utf8_from_units.cpp tests/native/result_text_check.cpp
//   [-DQUORIL_SIMD_PORTABLE_ONLY]
// tests/test_native_checks.py builds and runs it both ways.
#include "check_random.hpp"
#include "json/result_text.hpp"
#include "json/utf8_from_units.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using quoril::json::kReencodeOverrun;
using quoril::json::kReencodeSlack;
using quoril::json::ReencodeKernels;
using quoril::json::Utf8FromUnitsKernels;
using quoril::json::Widest;
using quoril::json::widest_of_byte;

namespace {

long checks = 0;
long failures = 0;

void fail(const char* what, const std::vector<std::uint32_t>& code_points) {
  ++failures;
  if (failures <= 30) {
    std::printf("FAIL %s: %zu characters:", what, code_points.size());
    for (std::size_t i = 0; i < code_points.size() && i < 40; ++i) {
      std::printf(" %X", code_points[i]);
    }
    std::printf("\n");
  }
}

void put_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The units a re-encoding gives for the code points.
template <class Unit>
std::vector<Unit> units_of(const std::vector<std::uint32_t>& code_points) {
  std::vector<Unit> units;
  for (std::uint32_t code_point : code_points) {
    if (sizeof(Unit) == 2 && code_point > 0xFFFF) {
      units.push_back(static_cast<Unit>(0xD800 + ((code_point - 0x10000) >> 10)));
      units.push_back(static_cast<Unit>(0xDC00 + ((code_point - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<Unit>(code_point));
    }
  }
  return units;
}

// Code points below `limit`, from ASCII and from above it, at random or in runs.
std::vector<std::uint32_t> random_text(Random& random, std::uint32_t limit) {
  const std::size_t count = random.below(301);
  const std::size_t run = 1 + random.below(random.below(2) == 0 ? 2 : 40);
  std::vector<std::uint32_t> code_points;
  bool ascii = random.below(2) == 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % run == 0 && random.below(2) == 0) ascii = !ascii;
    std::uint32_t code_point = 0;
    if (ascii || limit <= 0x80) {
      code_point = static_cast<std::uint32_t>(random.below(0x80));
    } else {
      // Near the edges of each length as often as anywhere else.
      const std::uint32_t edges[] = {0x80,   0xFF,   0x100,   0x7FF,   0x800,   0xD7FF,   0xE000,
                                     0xFEFF, 0xFFFF, 0x10000, 0x1F600, 0xFFFFF, 0x100000, 0x10FFFF};
      code_point = random.below(3) == 0
                       ? edges[random.below(14)]
                       : 0x80 + static_cast<std::uint32_t>(random.below(limit - 0x80));
      if (code_point >= limit) code_point = limit - 1;
      if (code_point >= 0xD800 && code_point < 0xE000) code_point = 0xE000;
    }
    code_points.push_back(code_point);
  }
  return code_points;
}

template <class Unit>
void check_one(const std::vector<std::uint32_t>& code_points,
               std::size_t (*reencode)(const char*, std::size_t, Unit*) noexcept,
               const char* what) {
  std::string utf8;
  for (std::uint32_t code_point : code_points) put_utf8(utf8, code_point);
  // The text at the very end of its block, so that a read past it leaves the block.
  std::unique_ptr<char[]> block(new char[utf8.size() + 1]);
  char* const text = block.get() + 1;
  utf8.copy(text, utf8.size());
  // Room for the units and the slack, then a guard that must stay untouched.
  constexpr std::size_t kGuard = 8;
  constexpr auto kFill = static_cast<Unit>(0xAB);
  std::vector<Unit> out(utf8.size() + kReencodeSlack + kGuard, kFill);
  const std::size_t count = reencode(text, utf8.size(), out.data());
  const std::vector<Unit> expected = units_of<Unit>(code_points);
  ++checks;
  bool same = count == expected.size();
  for (std::size_t i = 0; same && i < count; ++i) same = out[i] == expected[i];
  // Nothing past the room, nor more than kReencodeOverrun units past those it gives.
  for (std::size_t i = std::min(out.size() - kGuard, count + kReencodeOverrun);
       same && i < out.size(); ++i) {
    same = out[i] == kFill;
  }
  if (!same) fail(what, code_points);
}

// The text of a JSON string of the code points as json.dumps writes it (escapes for '"', '\\'
// and characters below U+0020, the rest as UTF-8); false where one is a surrogate.
bool json_text(const std::vector<std::uint32_t>& code_points, std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint32_t code_point : code_points) {
    if (code_point >= 0xD800 && code_point < 0xE000) return false;
    if (code_point == '"' || code_point == '\\') {
      text += '\\';
      text += static_cast<char>(code_point);
    } else if (code_point < 0x20) {
      const char* named = nullptr;
      switch (code_point) {
        case '\n':
          named = "\\n";
          break;
        case '\r':
          named = "\\r";
          break;
        case '\t':
          named = "\\t";
          break;
        case '\b':
          named = "\\b";
          break;
        case '\f':
          named = "\\f";
          break;
        default:
          break;
      }
      if (named != nullptr) {
        text += named;
      } else {
        text += "\\u00";
        text += kHex[code_point >> 4];
        text += kHex[code_point & 0xF];
      }
    } else {
      put_utf8(text, code_point);
    }
  }
  return true;
}

// A str's characters written as UTF-8 (Utf8FromUnitsKernels) against json_text: the units at the
// very end of their block, and nothing written past the room the kernel is given.
template <class Unit>
void check_units(const std::vector<std::uint32_t>& code_points,
                 char* (*kernel)(char*, const Unit*, std::size_t) noexcept, const char* what) {
  const std::size_t count = code_points.size();
  std::unique_ptr<Unit[]> block(new Unit[count + 1]);
  Unit* const units = block.get() + 1;
  for (std::size_t i = 0; i < count; ++i) units[i] = static_cast<Unit>(code_points[i]);
  constexpr std::size_t kGuard = 8;
  std::vector<char> out(6 * count + quoril::json::kUtf8Slack + kGuard, '\x5A');
  const char* end = kernel(out.data(), units, count);
  std::string expected;
  const bool writable = json_text(code_points, expected);
  ++checks;
  bool same = writable ? end != nullptr &&
                             static_cast<std::size_t>(end - out.data()) == expected.size() &&
                             std::equal(expected.begin(), expected.end(), out.begin())
                       : end == nullptr;
  for (std::size_t i = out.size() - kGuard; same && i < out.size(); ++i) same = out[i] == '\x5A';
  if (!same) fail(what, code_points);
}

// plain_ucs2 against a character-by-character reading.
void check_plain(const std::vector<std::uint32_t>& code_points,
                 bool (*kernel)(const std::uint16_t*, std::size_t) noexcept) {
  std::vector<std::uint16_t> units;
  bool expected = true;
  for (std::uint32_t code_point : code_points) {
    units.push_back(static_cast<std::uint16_t>(code_point));
    expected = expected && code_point >= 0x20 && code_point != '"' && code_point != '\\' &&
               (code_point < 0xD800 || code_point > 0xDFFF);
  }
  ++checks;
  if (kernel(units.data(), units.size()) != expected) fail("plain ucs-2", code_points);
}

// Text for check_units: mostly without characters to escape, so that groups take the vector
// path, with one to escape or a surrogate (where the units hold one) put in at random; one in
// five thick with escapes.
std::vector<std::uint32_t> str_text(Random& random, std::uint32_t limit) {
  std::vector<std::uint32_t> code_points = random_text(random, limit);
  if (random.below(4) != 0) {
    for (std::uint32_t& code_point : code_points) {
      if (code_point < 0x20 || code_point == '"' || code_point == '\\') code_point += 0x41;
    }
  }
  if (random.below(5) == 0) {
    // Dense escapes, of two bytes and of six, every one to three characters.
    const std::uint32_t escaped[] = {'"', '\\', '\b', '\t', '\n', '\f', '\r', 0, 0x0B, 0x1F};
    for (std::size_t i = random.below(3); i < code_points.size(); i += 1 + random.below(3)) {
      code_points[i] = escaped[random.below(random.below(4) == 0 ? 10 : 7)];
    }
  }
  if (!code_points.empty() && random.below(3) == 0) {
    const std::uint32_t special[] = {0, 0x1F, '"', '\\', '\n', 0xD800, 0xDBFF, 0xDC00, 0xDFFF};
    std::uint32_t code_point = special[random.below(limit > 0x100 ? 9 : 5)];
    code_points[random.below(code_points.size())] = code_point;
  }
  return code_points;
}

// text_mix and the kernel's count against a byte-by-byte count.
void check_mix(const std::vector<std::uint32_t>& code_points,
               quoril::json::TextMix (*kernel)(const char*, std::size_t) noexcept) {
  std::string utf8;
  for (std::uint32_t code_point : code_points) put_utf8(utf8, code_point);
  std::unique_ptr<char[]> block(new char[utf8.size() + 1]);
  char* const text = block.get() + 1;
  utf8.copy(text, utf8.size());
  quoril::json::TextMix expected;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    const bool lead = byte >= 0xC0;
    expected.beyond_ascii += lead;
    expected.switches += lead && (i == 0 || static_cast<unsigned char>(utf8[i - 1]) < 0x80);
    expected.astral += byte >= 0xF0;
  }
  for (const quoril::json::TextMix& mix :
       {quoril::json::text_mix(text, utf8.size()), kernel(text, utf8.size())}) {
    ++checks;
    if (mix.beyond_ascii != expected.beyond_ascii || mix.switches != expected.switches ||
        mix.astral != expected.astral) {
      fail("text mix", code_points);
    }
  }
}

// text_shape and the kernel's against a byte-by-byte reading.
void check_shape(const std::vector<std::uint32_t>& code_points,
                 quoril::json::TextShape (*kernel)(const char*, std::size_t) noexcept) {
  std::string utf8;
  for (std::uint32_t code_point : code_points) put_utf8(utf8, code_point);
  std::unique_ptr<char[]> block(new char[utf8.size() + 1]);
  char* const text = block.get() + 1;
  utf8.copy(text, utf8.size());
  std::uint32_t widest = 0;
  for (std::uint32_t code_point : code_points) widest = std::max(widest, code_point);
  const Widest expected_widest = widest < 0x80      ? Widest::kAscii
                                 : widest < 0x100   ? Widest::kLatin1
                                 : widest < 0x10000 ? Widest::kBmp
                                                    : Widest::kAstral;
  const std::size_t expected_continuations = utf8.size() - code_points.size();
  for (const quoril::json::TextShape& shape :
       {quoril::json::text_shape(text, utf8.size()), kernel(text, utf8.size())}) {
    ++checks;
    if (shape.widest != expected_widest || shape.continuations != expected_continuations) {
      fail("text shape", code_points);
    }
  }
}

// Each table of the re-encodings, and of the UTF-8 writers, that this processor runs, once: for
// every level, and for AVX-512 with and without VBMI2 (a table two levels share is checked once).
template <class Table, class Check>
void check_tables(const char* what, const Table* (*table_for)(quoril::Isa, bool) noexcept,
                  int rounds, Check check) {
  std::vector<const Table*> checked;
  for (quoril::Isa isa : quoril::kAllIsas) {
    for (const bool with_vbmi2 : {false, true}) {
      const Table* table = table_for(isa, with_vbmi2);
      if (table == nullptr || std::find(checked.begin(), checked.end(), table) != checked.end()) {
        continue;
      }
      checked.push_back(table);
      std::printf("checking %s %s%s\n", what, quoril::isa_name(isa),
                  with_vbmi2 ? " with VBMI2" : "");
      Random random{0x9E3779B97F4A7C15ULL};
      for (int round = 0; round < rounds; ++round) check(*table, random, round);
    }
  }
}

}  // namespace

int main() {
  // Under an emulator (QUORIL_CHECK_SWEEP=small) a tenth of the rounds.
  const char* sweep = std::getenv("QUORIL_CHECK_SWEEP");
  const int rounds = sweep != nullptr && std::strcmp(sweep, "small") == 0 ? 20000 : 200000;
  check_tables<ReencodeKernels>(
      "re-encoding kernels", quoril::json::reencode_kernels_for, rounds,
      [](const ReencodeKernels& kernels, Random& random, int round) {
        check_one(random_text(random, 0x100), kernels.to_latin1, "latin-1");
        const std::uint32_t limits[] = {0x800, 0x10000, 0x110000};
        const std::vector<std::uint32_t> text = random_text(random, limits[round % 3]);
        check_one(text, kernels.to_utf16, "utf-16");
        check_one(text, kernels.to_utf32, "utf-32");
        check_mix(text, kernels.mix);
        check_shape(text, kernels.shape);
      });
  check_tables<Utf8FromUnitsKernels>(
      "utf-8 writers", quoril::json::utf8_from_units_kernels_for, rounds,
      [](const Utf8FromUnitsKernels& kernels, Random& random, int) {
        check_units(str_text(random, 0x100), kernels.from_ucs1, "utf-8 from ucs-1");
        check_units(str_text(random, 0x10000), kernels.from_ucs2, "utf-8 from ucs-2");
        check_units(str_text(random, 0x110000), kernels.from_ucs4, "utf-8 from ucs-4");
        check_plain(str_text(random, 0x10000), kernels.plain_ucs2);
      });
  for (unsigned byte = 0; byte < 256; ++byte) {
    const Widest expected = byte < 0x80   ? Widest::kAscii
                            : byte < 0xC4 ? Widest::kLatin1
                            : byte < 0xF0 ? Widest::kBmp
                                          : Widest::kAstral;
    ++checks;
    if (widest_of_byte(static_cast<unsigned char>(byte)) != expected) {
      ++failures;
      std::printf("FAIL widest of byte %02X\n", byte);
    }
  }
  std::printf("result text: %ld checks, %ld failures\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
