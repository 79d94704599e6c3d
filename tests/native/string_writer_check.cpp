// Checks the JSON string writer and each escape kernel against a byte-by-byte reference, with
// texts placed against a page that cannot be read (so a load past the end of the text faults),
// at every offset from it, for every length up to a few blocks, with bytes that need an escape
// at every position. Built and run by tests/test_json_string_writer.py; prints one line per
// failure and a closing count.
#include "json/output_buffer.hpp"
#include "json/scalars.hpp"

#include <sys/mman.h>
#include <unistd.h>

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

// Two pages, the second unreadable: a text copied to the end of the first has nothing readable
// after it.
class GuardedPage {
 public:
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
  }
  const char* source = page.place_at_start(text);
  std::vector<char> room(6 * text.size() + 64);
  using Kernel = char* (*)(char*, const char*, std::size_t) noexcept;
  const std::pair<const char*, Kernel> kernels[] = {
      {"escape_portable", json::escape_portable},
      {"escape_sse2", json::escape_sse2},
      {"escape_avx2", json::escape_avx2},
  };
  for (const auto& [name, kernel] : kernels) {
    if (kernel == json::escape_avx2 && !__builtin_cpu_supports("avx2")) continue;
    char* end = kernel(room.data(), source, text.size());
    expect(name, text, 0, std::string(room.data(), end), want_body);
  }
}

}  // namespace

int main() {
  GuardedPage page;
  std::mt19937 random(20261214);
  const std::string specials = std::string("\"\\\x01\x1f\n\t", 6) + std::string(1, '\0');
  for (std::size_t length = 0; length <= 100; ++length) {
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
  std::printf("string writer: %ld checks, %ld failures\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
