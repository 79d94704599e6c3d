// Checks the decision of how a str reaches the result (src/json/str_route.hpp) as a table: each
// row a machine, what a str's header says of it and the text written so far, with the plan
// expected; then rules that hold over a sweep of every combination (an ASCII str and any str
// where the header is not read take the form; only strs that may go in as pieces, from the medium
// length of their width on go in as pieces; once pieces, a longer str is pieces too). Prints one
// line per failure and a closing count.
#include "json/str_route.hpp"

#include <cstddef>
#include <cstdio>
#include <initializer_list>

namespace json = quoril::json;
using json::StrPlan;

namespace {

long checks = 0;
long failures = 0;

const char* name_of(StrPlan plan) {
  switch (plan) {
    case StrPlan::kForm:
      return "form";
    case StrPlan::kUnits:
      return "units";
    case StrPlan::kCodePoints:
      return "code points";
    case StrPlan::kPieces:
      return "pieces";
  }
  return "?";
}

void expect(bool holds, const char* what, std::size_t row) {
  ++checks;
  if (!holds) {
    ++failures;
    std::printf("FAIL: %s (row %zu)\n", what, row);
  }
}

struct Row {
  json::RouteMachine machine;
  json::StrFacts str;
  json::TextSoFar text;
  StrPlan expected;
};

constexpr json::RouteMachine kNoHeader{false, false, false};
constexpr json::RouteMachine kHeaderOnly{true, false, false};
constexpr json::RouteMachine kJoining{true, true, false};  // SSE2 or portable result text
constexpr json::RouteMachine kInPlace{true, true, true};   // the 64-byte kernels
constexpr std::size_t kMedium = json::RouteLimits::kMedium;
constexpr std::size_t kLong = json::RouteLimits::kLong;
constexpr std::size_t kWide = json::RouteLimits::kMediumWide;
constexpr std::size_t kBefore = json::RouteLimits::kTextBeforeMedium;
constexpr std::size_t kBig = std::size_t{1} << 20;

// {ascii, width, has_form, form_bytes, length, joinable}; {bytes, long_characters}
constexpr Row kRows[] = {
    // Nothing is read without the header.
    {kNoHeader, {true, 0, true, 0, 0, true}, {0, 0}, StrPlan::kForm},
    {kNoHeader, {true, 0, true, 0, 0, false}, {kBig, kBig}, StrPlan::kForm},
    // ASCII takes the form, which is its characters.
    {kJoining, {true, 1, true, 100000, 100000, true}, {0, 100000}, StrPlan::kForm},
    {kInPlace, {true, 1, true, 3, 3, false}, {0, 0}, StrPlan::kForm},
    // A short str beyond ASCII: its form where it has one, else its characters.
    {kJoining,
     {false, 2, true, kMedium - 1, kMedium - 1, true},
     {kBefore, kBefore},
     StrPlan::kForm},
    {kJoining, {false, 2, false, 0, kMedium - 1, true}, {kBefore, kBefore}, StrPlan::kUnits},
    {kInPlace, {false, 1, false, 0, 1, false}, {0, 0}, StrPlan::kUnits},
    {kInPlace, {false, 4, true, 1, 1, false}, {0, 0}, StrPlan::kForm},
    // Characters not read in place: code points while short, then the form.
    {kHeaderOnly,
     {false, 0, false, 0, json::RouteLimits::kCodePoints - 1, false},
     {0, 0},
     StrPlan::kCodePoints},
    {kHeaderOnly,
     {false, 0, false, 0, json::RouteLimits::kCodePoints, false},
     {0, 0},
     StrPlan::kForm},
    // Medium strs go in as pieces only once the text shows a document of them.
    {kJoining, {false, 1, false, 0, kMedium, true}, {kBefore - 1, kBefore}, StrPlan::kUnits},
    {kJoining, {false, 1, false, 0, kMedium, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kJoining, {false, 2, true, kMedium, kMedium, true}, {kBefore, kBefore}, StrPlan::kPieces},
    // Long ones from the start, while they hold a character for every kLongShare bytes.
    {kJoining, {false, 2, false, 0, kLong, true}, {0, kLong}, StrPlan::kPieces},
    {kJoining, {false, 4, true, kLong, kLong, true}, {4 * kLong, kLong}, StrPlan::kPieces},
    {kJoining, {false, 2, true, kLong, kLong, true}, {4 * kLong + 1, kLong}, StrPlan::kForm},
    {kJoining, {false, 1, false, 0, kLong, true}, {4 * kLong + 1, kLong}, StrPlan::kUnits},
    // A str that may not go in as a piece stays in the text.
    {kJoining, {false, 2, false, 0, kBig, false}, {0, kBig}, StrPlan::kUnits},
    {kJoining, {false, 2, true, kBig, kBig, false}, {0, kBig}, StrPlan::kForm},
    {kInPlace, {false, 4, false, 0, kBig, false}, {0, kBig}, StrPlan::kUnits},
    // Where the result is written in place, by width: one byte a character from 512 on, two
    // from 64, four from 48.
    {kInPlace, {false, 1, false, 0, 511, true}, {kBefore, kBefore}, StrPlan::kUnits},
    {kInPlace, {false, 1, true, 511, 511, true}, {kBefore, kBefore}, StrPlan::kForm},
    {kInPlace, {false, 1, false, 0, 512, true}, {0, 512}, StrPlan::kPieces},
    {kInPlace, {false, 2, false, 0, 63, true}, {kBefore, kBefore}, StrPlan::kUnits},
    {kInPlace, {false, 2, false, 0, 64, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 2, false, 0, 64, true}, {kBefore - 1, kBefore}, StrPlan::kUnits},
    // With its form made, one byte a character never, two from 1024 on.
    {kInPlace, {false, 1, true, kBig, kBig, true}, {0, kBig}, StrPlan::kForm},
    {kInPlace, {false, 2, true, 2 * 1023, 1023, true}, {kBefore, kBefore}, StrPlan::kForm},
    {kInPlace, {false, 2, true, 2 * 1024, 1024, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 4, true, 4 * 64, 64, true}, {kBefore, kBefore}, StrPlan::kPieces},
    // Unless the form is dense: two bytes a character from 64 on then too.
    {kInPlace, {false, 2, true, 3 * 63, 63, true}, {kBefore, kBefore}, StrPlan::kForm},
    {kInPlace, {false, 2, true, 3 * 64, 64, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 2, true, 3 * 128, 128, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 2, true, 2 * 128, 128, true}, {kBefore, kBefore}, StrPlan::kForm},
    {kInPlace, {false, 2, true, 5 * 64 / 2 - 1, 64, true}, {kBefore, kBefore}, StrPlan::kForm},
    {kInPlace, {false, 2, true, 5 * 64 / 2, 64, true}, {kBefore, kBefore}, StrPlan::kPieces},
    // Nor, with its form made, one of any width mostly ASCII (under 5 bytes for 4 characters).
    {kInPlace, {false, 2, true, kBig + kBig / 4 - 1, kBig, true}, {0, kBig}, StrPlan::kForm},
    {kInPlace, {false, 2, true, kBig + kBig / 4, kBig, true}, {0, kBig}, StrPlan::kPieces},
    {kInPlace, {false, 4, true, 4 * 256 / 5, 256, true}, {kBefore, kBefore}, StrPlan::kForm},
    {kInPlace, {false, 4, true, 5 * 64 / 4, 64, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 4, false, 0, 64, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 2, false, 0, 255, true}, {kBefore - 1, kBefore}, StrPlan::kUnits},
    {kInPlace, {false, 2, false, 0, 256, true}, {0, 256}, StrPlan::kPieces},
    {kInPlace, {false, 4, false, 0, kWide - 1, true}, {kBefore, kBefore}, StrPlan::kUnits},
    {kInPlace, {false, 4, false, 0, kWide, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 4, true, 4 * kWide, kWide, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 4, true, 4 * kWide, kWide, false}, {kBefore, kBefore}, StrPlan::kForm},
    {kInPlace, {false, 4, false, 0, 64, true}, {kBefore, kBefore}, StrPlan::kPieces},
    {kInPlace, {false, 4, false, 0, kBig, true}, {4 * kBig + 1, kBig}, StrPlan::kUnits},
};

}  // namespace

int main() {
  for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
    const Row& row = kRows[i];
    const StrPlan found = json::plan(row.machine, row.str, row.text);
    ++checks;
    if (found != row.expected) {
      ++failures;
      std::printf("FAIL: row %zu: %s, expected %s\n", i, name_of(found), name_of(row.expected));
    }
  }
  // Which strs may go in as pieces: values of the exact type from medium on (plan decides);
  // keys and subclass strs of four bytes a character from kMediumWide on where the result is
  // written in place, all others only from kLong on.
  const std::size_t kJoinLengths[] = {0,       kWide - 1, kWide, kMedium - 1,
                                      kMedium, kLong - 1, kLong, kLong + 1};
  const json::RouteMachine kJoinMachines[] = {kNoHeader, kJoining, kInPlace};
  const unsigned kWidths[] = {0, 1, 2, 4};
  for (const json::RouteMachine& machine : kJoinMachines) {
    for (const unsigned width : kWidths) {
      for (const std::size_t length : kJoinLengths) {
        expect(json::may_join(machine, true, length, width), "a value of the exact type may join",
               length);
        const std::size_t from = width == 4 && machine.result_in_place ? kWide : kLong;
        expect(json::may_join(machine, false, length, width) == (length >= from),
               "a key or a subclass str joins from kMediumWide (four bytes, in place) or kLong on",
               length);
      }
    }
  }
  // Where a str planned as pieces needs escapes: into the text where the UTF-8 writer
  // compresses, when medium or of two bytes a character, and by its UTF-8 when of four; its form
  // looked at first only when it has one, is medium and is not read in place.
  struct EscapedRow {
    bool compressed;
    std::size_t length;
    unsigned width;
    bool in_place;
    bool has_form;
    bool into_text;
    bool form_first;
    bool by_utf8;
  };
  const EscapedRow kEscapedRows[] = {
      {false, kWide, 4, true, false, false, false, false},  // no compressing writer: pieces
      {false, kLong - 1, 2, false, true, false, false, false},
      {false, 4096, 2, false, true, false, false, false},
      {true, kWide, 4, true, false, false, false, true},       // four bytes: by its UTF-8
      {true, kWide, 4, true, true, false, false, true},        // in place: read first, form or not
      {true, kLong - 1, 1, false, true, true, true, false},    // medium with a form: the form first
      {true, kLong - 1, 1, false, false, true, false, false},  // medium without one
      {true, kLong - 1, 2, false, true, true, true, false},
      {true, kLong, 1, false, true, false, false, false},  // long, one byte: pieces
      {true, kLong, 2, false, true, true, false, false},   // long, two bytes: the text, read first
      {true, 1 << 20, 2, false, false, true, false, false},
      {true, kLong, 4, true, false, false, false, true},  // long, four bytes: by its UTF-8
      {true, 1 << 20, 4, true, true, false, false, true},
  };
  for (std::size_t i = 0; i < sizeof kEscapedRows / sizeof kEscapedRows[0]; ++i) {
    const EscapedRow& r = kEscapedRows[i];
    json::RouteMachine machine = kInPlace;
    machine.utf8_compressed = r.compressed;
    const json::EscapedPieces got =
        json::escaped_pieces(machine, r.length, r.width, r.in_place, r.has_form);
    expect(got.into_text == r.into_text, "a str of pieces with escapes goes into the text", i);
    expect(got.form_first == r.form_first, "its form is looked at first", i);
    expect(got.by_utf8 == r.by_utf8, "a str of four bytes a character goes by its UTF-8", i);
  }
  // A str of four bytes a character with escapes goes into the text when medium, whatever its
  // characters, and when long while their UTF-8 takes at most two bytes a character.
  for (const std::size_t length : {std::size_t{0}, kWide, kLong - 1}) {
    expect(json::wide_into_text_always(length), "medium, four bytes: into the text", length);
  }
  for (const std::size_t length : {kLong, kLong + 1, kBig}) {
    expect(!json::wide_into_text_always(length), "long, four bytes: by its UTF-8", length);
  }
  struct WideRow {
    std::size_t read;
    std::size_t read_bytes;
    bool into_text;
  };
  const WideRow kWideRows[] = {
      {kLong, kLong, true},           // ASCII but for the escapes' neighbours
      {kLong, 2 * kLong, true},       // two bytes a character
      {kLong, 2 * kLong + 1, false},  // one byte more: pieces
      {511, 511 * 7 / 4, true},       // ASCII with one emoji in four
      {511, 511 * 5 / 2, false},      // one in two
      {511, 4 * 511, false},          // emoji
      {2048, 2 * 2048, true},         // a chunk read of a longer str
      {2048, 2 * 2048 + 1, false},
  };
  for (std::size_t i = 0; i < sizeof kWideRows / sizeof kWideRows[0]; ++i) {
    const WideRow& r = kWideRows[i];
    expect(json::wide_into_text(r.read, r.read_bytes) == r.into_text,
           "a long str of four bytes a character goes into the text by its UTF-8", i);
  }
  // The first characters send a str as pieces where they take more than 2.5 bytes a character.
  const WideRow kSampleRows[] = {
      {json::kWideSample, json::kWideSample * 5 / 2, false},     // 2.5: counted on
      {json::kWideSample, json::kWideSample * 5 / 2 + 1, true},  // beyond: pieces
      {json::kWideSample, json::kWideSample, false},             // ASCII
      {json::kWideSample, json::kWideSample * 4, true},          // emoji
      {10, 25, false},                                           // a short str, all sampled
      {10, 26, true},
  };
  for (std::size_t i = 0; i < sizeof kSampleRows / sizeof kSampleRows[0]; ++i) {
    const WideRow& r = kSampleRows[i];
    expect(json::wide_sample_too_wide(r.read, r.read_bytes) == r.into_text,
           "first characters beyond 2.5 bytes a character: pieces", i);
  }
  // A sample too wide never turns away a str whose whole count would go into the text when the
  // sample is the whole str.
  for (std::size_t read = 1; read <= json::kWideSample; ++read) {
    for (std::size_t bytes = read; bytes <= 4 * read; ++bytes) {
      expect(!json::wide_sample_too_wide(read, bytes) || !json::wide_into_text(read, bytes),
             "a whole str too wide for its sample is too wide for the text", read);
    }
  }
  // The rules, over a sweep.
  const std::size_t lengths[] = {0,       1,           2,   kWide - 1, kWide, kMedium - 1,
                                 kMedium, kMedium + 1, 127, 128,       129,   kLong - 1,
                                 kLong,   kLong + 1,   511, 512,       513,   1023,
                                 1024,    4096,        kBig};
  const std::size_t texts[] = {0, 1, kBefore - 1, kBefore, kBefore + 1, 1 << 16, 1 << 24};
  std::size_t row = 0;
  for (unsigned bits = 0; bits < 8; ++bits) {
    const json::RouteMachine machine{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    for (unsigned kind = 0; kind < 32; ++kind) {
      for (std::size_t bytes : texts) {
        StrPlan before = StrPlan::kForm;
        for (std::size_t li = 0; li < sizeof lengths / sizeof lengths[0]; ++li, ++row) {
          const unsigned width = kind >> 3 == 3 ? 4 : kind >> 3;
          const bool has_form = (kind & 2) != 0;
          const std::size_t form_bytes = has_form ? lengths[li] * (1 + bits % 3) : 0;
          const json::StrFacts str{(kind & 1) != 0, width,       has_form,
                                   form_bytes,      lengths[li], (kind & 4) != 0};
          // The long strs met so far, this one with it where it counts.
          const std::size_t long_characters =
              bytes / 8 + (json::counts_as_long(machine, str) ? str.length : 0);
          const StrPlan found = json::plan(machine, str, {bytes, long_characters});
          if (!machine.header_read || str.ascii) {
            expect(found == StrPlan::kForm, "ASCII, or the header not read: the form", row);
          }
          if (!str.joinable || str.length < json::RouteLimits::medium(machine, str)) {
            expect(found != StrPlan::kPieces, "pieces only where allowed, from medium on", row);
          }
          if (found == StrPlan::kUnits) expect(machine.units_read, "units only if read", row);
          if (json::plain_form(str)) {
            expect(found == StrPlan::kForm, "what the walk decides inline agrees", row);
          }
          if (found == StrPlan::kUnits || found == StrPlan::kCodePoints) {
            expect(!str.has_form, "a form is copied, never made again", row);
          }
          if (machine.units_read && machine.header_read && !str.ascii && !str.has_form) {
            expect(found == StrPlan::kUnits || found == StrPlan::kPieces,
                   "a fresh str's characters are read, never a form made", row);
          }
          if (li > 0 && before == StrPlan::kPieces) {
            expect(found == StrPlan::kPieces, "pieces stay pieces as the str grows", row);
          }
          before = found;
        }
      }
    }
  }
  std::printf("str route: %ld checks, %ld failures\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
