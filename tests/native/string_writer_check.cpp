// Checks the JSON string writer and each escape kernel against a byte-by-byte reference, with
// texts placed against a page that cannot be read (so a load past the end of the text faults),
// at every offset from it, for every length up to a few blocks, with bytes that need an escape
// at every position. Every kernel this processor runs is called directly; the others are
// reported as skipped. Prints one line per failure and a closing count.
//
// Stand-alone, for any target (cross-compiled and run under an emulator as well):
//   c++ -std=c++20 -Isrc src/cpu_features.cpp src/json/string_writer.cpp
//       tests/native/string_writer_check.cpp [-DQUORIL_SIMD_PORTABLE_ONLY]
// tests/test_native_checks.py builds and runs it both ways.
#include "cpu_features.hpp"
#include "json/output_buffer.hpp"
#include "json/string_writer.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace json = quoril::json;

namespace {

long checks = 0;
long failures = 0;

// The reference kernel and every block kernel this processor runs, by name.
std::vector<std::pair<std::string, json::EscapeKernel>> kernels;

std::string reference_escape(const std::string& text) {
  std::string out;
  for (unsigned char byte : text) {
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
          out += buffer;
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  return out;
}

void expect(const char* what, const std::string& text, std::size_t offset, const std::string& got,
            const std::string& want) {
  ++checks;
  if (got == want) return;
  ++failures;
  if (failures <= 30) {
    std::printf("FAIL %s: length %zu at page offset %zu: got %zu bytes, want %zu\n", what,
                text.size(), offset, got.size(), want.size());
  }
}

// The writer's report of where it wrote bytes from 0x80 up: it covers every such byte, within
// what the writer appended, and is empty when there are none.
void expect_non_ascii_reported(const json::OutputBuffer& out, const std::string& text,
                               std::size_t gap) {
  ++checks;
  const auto& stretches = out.non_ascii();
  bool ok = true;
  bool any = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out.data()[i]) < 0x80) continue;
    any = true;
    bool covered = false;
    for (const auto& stretch : stretches) covered |= stretch.begin <= i && i < stretch.end;
    ok &= covered;
  }
  for (const auto& stretch : stretches) ok &= 1 <= stretch.begin && stretch.end <= out.size();
  ok &= any || stretches.empty();
  if (ok) return;
  ++failures;
  if (failures <= 30) {
    std::printf("FAIL non-ASCII report: length %zu at page offset %zu\n", text.size(), gap);
  }
}

// Two pages, the second unreadable: a text copied to the end of the first has nothing readable
// after it.
class GuardedPage {
 public:
#if defined(_WIN32)
  GuardedPage() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<char*>(
        VirtualAlloc(nullptr, 2 * page_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ == nullptr || !VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old)) {
      std::printf("cannot map a guarded page\n");
      std::exit(2);
    }
  }
  ~GuardedPage() { VirtualFree(base_, 0, MEM_RELEASE); }
#else
  GuardedPage() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      std::perror("mmap");
      std::exit(2);
    }
    base_ = static_cast<char*>(map);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      std::perror("mprotect");
      std::exit(2);
    }
  }
  ~GuardedPage() { munmap(base_, 2 * page_); }
#endif
  // `text` copied so that it ends `gap` bytes before the unreadable page.
  const char* place_at_end(const std::string& text, std::size_t gap) {
    char* start = base_ + page_ - gap - text.size();
    std::memcpy(start, text.data(), text.size());
    return start;
  }
  // `text` copied to the start of the readable page.
  const char* place_at_start(const std::string& text) {
    std::memcpy(base_, text.data(), text.size());
    return base_;
  }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
};

void check_text(GuardedPage& page, const std::string& text) {
  const std::string want_body = reference_escape(text);
  const std::string want = "\"" + want_body + "\"";
  for (std::size_t gap = 0; gap <= 17; ++gap) {
    const char* source = page.place_at_end(text, gap);
    json::OutputBuffer out;
    out.append("x", 1);  // the writer appends after what is there
    json::write_json_string(out, source, text.size());
    expect("write_json_string", text, gap, std::string(out.data() + 1, out.size() - 1), want);
    expect_non_ascii_reported(out, text, gap);
  }
  std::vector<char> room(6 * text.size() + 64);
  bool want_non_ascii = false;
  for (unsigned char byte : text) want_non_ascii |= byte >= 0x80;
  for (const auto& [name, kernel] : kernels) {
    // Against the end of the page (a block read past the text would fault) and at its start.
    for (const char* source : {page.place_at_end(text, 0), page.place_at_start(text)}) {
      bool non_ascii = false;
      char* end = kernel(room.data(), source, text.size(), non_ascii);
      expect(name.c_str(), text, 0, std::string(room.data(), end), want_body);
      ++checks;
      if (non_ascii != want_non_ascii) {
        ++failures;
        if (failures <= 30) {
          std::printf("FAIL %s non-ASCII flag: length %zu\n", name.c_str(), text.size());
        }
      }
    }
  }
}

// The code-point kernels: what a run of code points holds, and its escaped text in each width,
// against the same reference (a code point below U+0080 is escaped as the byte is).
std::vector<std::uint32_t> reference_escape_code_points(const std::vector<std::uint32_t>& text) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t code_point : text) {
    if (code_point >= 0x80) {
      out.push_back(code_point);
      continue;
    }
    for (const char byte : reference_escape(std::string(1, static_cast<char>(code_point)))) {
      out.push_back(static_cast<unsigned char>(byte));
    }
  }
  return out;
}

template <class Unit, class Kernel>
void expect_escaped_units(const char* what, Kernel kernel, const std::vector<std::uint32_t>& text,
                          const std::vector<std::uint32_t>& want) {
  ++checks;
  std::vector<Unit> room(6 * text.size() + 8);
  Unit* end = kernel(room.data(), text.data(), text.size());
  const std::vector<std::uint32_t> got(room.data(), end);
  if (got == want) return;
  ++failures;
  if (failures <= 30) std::printf("FAIL %s: %zu code points\n", what, text.size());
}

void check_code_points(const std::string& name, const json::CodePointKernels& kernels,
                       const std::vector<std::uint32_t>& text) {
  bool needs_escape = false;
  bool surrogate = false;
  std::uint32_t widest = 0;
  std::size_t utf8_bytes = 0;
  for (const std::uint32_t code_point : text) {
    needs_escape |= code_point < 0x20 || code_point == '"' || code_point == '\\';
    surrogate |= code_point >= 0xD800 && code_point < 0xE000;
    widest = code_point > widest ? code_point : widest;
    utf8_bytes += code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
  }
  const json::CodePointScan scan = kernels.scan(text.data(), text.size());
  ++checks;
  if (scan.needs_escape != needs_escape || scan.surrogate != surrogate || scan.widest != widest) {
    ++failures;
    if (failures <= 30) {
      std::printf("FAIL %s scan: %zu code points\n", name.c_str(), text.size());
    }
  }
  if (surrogate) return;  // never escaped nor counted
  ++checks;
  if (kernels.utf8_bytes(text.data(), text.size()) != utf8_bytes) {
    ++failures;
    if (failures <= 30) {
      std::printf("FAIL %s UTF-8 bytes: %zu code points\n", name.c_str(), text.size());
    }
  }
  const std::vector<std::uint32_t> want = reference_escape_code_points(text);
  expect_escaped_units<std::uint32_t>((name + " UCS-4").c_str(), kernels.escape32, text, want);
  if (widest < 0x10000) {
    expect_escaped_units<std::uint16_t>((name + " UCS-2").c_str(), kernels.escape16, text, want);
  }
  if (widest < 0x100) {
    expect_escaped_units<std::uint8_t>((name + " UCS-1").c_str(), kernels.escape8, text, want);
  }
}

void check_all_code_point_kernels() {
  std::vector<std::pair<std::string, const json::CodePointKernels*>> all;
  for (const quoril::Isa isa : quoril::kAllIsas) {
    const std::string name = std::string("code point kernels ") + quoril::isa_name(isa);
    if (const json::CodePointKernels* kernels = json::code_point_kernels_for(isa)) {
      all.emplace_back(name, kernels);
      std::printf("checking %s\n", name.c_str());
    }
  }
  std::mt19937 random(20261215);
  // Code points of each width, the escapes, and the edges of the surrogates.
  const std::uint32_t specials[] = {
      0,      0x1f,   '"',    '\\',   '\n',    0x20,     0x7f,   0x80,   0xff,   0x100, 0xd7ff,
      0xd800, 0xdfff, 0xe000, 0xffff, 0x10000, 0x10ffff, 0x2200, 0x5c00, 0x0122, 0x7ff, 0x800};
  for (std::size_t length = 0; length <= 140; ++length) {
    for (const std::uint32_t widest : {0x7fu, 0xffu, 0xffffu, 0x10ffffu}) {
      std::vector<std::uint32_t> plain(length);
      for (std::uint32_t& code_point : plain) code_point = 0x20 + random() % (widest - 0x1f);
      for (auto& [name, kernels] : all) check_code_points(name, *kernels, plain);
      // One special at every position (past the first 64, at every fifth, which still meets
      // every lane of a 64-byte block), then escapes at random densities.
      for (std::size_t at = 0; at < length; at += at < 64 ? 1 : 5) {
        for (const std::uint32_t special : specials) {
          std::vector<std::uint32_t> text = plain;
          text[at] = special;
          for (auto& [name, kernels] : all) check_code_points(name, *kernels, text);
        }
      }
      for (const unsigned every : {2u, 3u, 8u, 40u}) {
        std::vector<std::uint32_t> text = plain;
        for (std::uint32_t& code_point : text) {
          if (random() % every == 0) code_point = specials[random() % 5];
        }
        for (auto& [name, kernels] : all) check_code_points(name, *kernels, text);
      }
    }
  }
}

}  // namespace

int main() {
  kernels.emplace_back("escape_portable", &json::escape_portable);
  for (const quoril::Isa isa : quoril::kAllIsas) {
    const std::string name = std::string("escape kernel ") + quoril::isa_name(isa);
    if (json::EscapeKernel kernel = json::escape_kernel_for(isa)) {
      kernels.emplace_back(name, kernel);
      std::printf("checking %s\n", name.c_str());
    } else {
      std::printf("skipped %s: not in this build or not run by this processor\n", name.c_str());
    }
  }
  GuardedPage page;
  std::mt19937 random(20261214);
  // Bytes that need an escape, and two from 0x80 up (which never do).
  const std::string specials = std::string("\"\\\x01\x1f\n\t\x80\xff", 8) + std::string(1, '\0');
  // Every length up to two 64-byte blocks and past them, then a few around three.
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 136; ++length) lengths.push_back(length);
  for (std::size_t length = 190; length <= 194; ++length) lengths.push_back(length);
  for (const std::size_t length : lengths) {
    std::string plain(length, 'a');
    for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<char>('a' + i % 26);
    check_text(page, plain);
    // One byte that needs an escape, at every position.
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : specials) {
        std::string text = plain;
        text[at] = special;
        check_text(page, text);
      }
    }
    // Bytes that need an escape at random densities, up to every other byte: blocks with
    // several of them are written a byte at a time.
    for (const unsigned every : {2u, 3u, 5u, 8u, 16u}) {
      std::string text = plain;
      for (char& byte : text) {
        if (random() % every == 0) byte = specials[random() % 6];
      }
      check_text(page, text);
    }
    // Random bytes drawn mostly from the printable and the high range, some controls.
    for (int round = 0; round < 20; ++round) {
      std::string text(length, ' ');
      for (char& byte : text) {
        const unsigned draw = random() % 64;
        byte = static_cast<char>(draw == 0  ? random() % 0x20
                                 : draw < 8 ? 0x80 + random() % 0x80
                                            : 0x20 + random() % 0x5f);
      }
      check_text(page, text);
    }
  }
  check_all_code_point_kernels();
  std::printf("best kernel here: %s\n", quoril::isa_name(quoril::best_isa()));
  std::printf("string writer: %ld checks, %ld failures\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
