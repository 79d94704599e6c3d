// Compares the blank-line kernel of every instruction set this processor runs with a naive
// search, over texts of line breaks and letters, read to their exact end or with readable bytes
// after them that hold blank lines of their own (which must never be found). Built and run by
// tests/test_multipart_blank_line.py; prints one line per failure and a closing count.
#include "check_random.hpp"
#include "cpu_features.hpp"
#include "multipart/blank_line.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace mp = quoril::multipart;
using quoril::Isa;

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

long checks = 0;
long failures = 0;

std::size_t naive_find(std::string_view text) {
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    if (text.substr(i, 4) == "\r\n\r\n") return i;
  }
  return kNone;
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 60)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > 60) out += "...";
  return out;
}

// One text, given to the kernel with `extra` readable bytes after it, in memory that ends
// exactly there (so that the sanitizer sees a read beyond it).
void check(mp::BlankLineFinder find, const char* name, std::string_view text,
           std::string_view extra) {
  std::unique_ptr<unsigned char[]> memory(new unsigned char[text.size() + extra.size() + 1]);
  std::memcpy(memory.get(), text.data(), text.size());
  std::memcpy(memory.get() + text.size(), extra.data(), extra.size());
  ++checks;
  const std::size_t got = find(memory.get(), text.size(), text.size() + extra.size());
  const std::size_t want = naive_find(text);
  if (got != want) {
    ++failures;
    if (failures <= 30) {
      std::printf("FAIL %s: text[%zu]=\"%s\" readable after it %zu: got %zd want %zd\n", name,
                  text.size(), printable(text).c_str(), extra.size(),
                  static_cast<std::ptrdiff_t>(got), static_cast<std::ptrdiff_t>(want));
    }
  }
}

void check_kernel(mp::BlankLineFinder find, const char* name) {
  Random random{0x6a09e667f3bcc908ULL};
  // Lengths around every block width and its multiples, blank lines anywhere, including at the
  // very end and just past it (split by the text's end).
  for (int round = 0; round < 60000; ++round) {
    const std::size_t length = random.below(round % 4 == 0 ? 300 : 140);
    std::string text = random.text(length, round % 2 == 0 ? "\r\n" : "\r\nab-");
    std::string extra;
    switch (round % 3) {
      case 0:
        break;
      case 1:
        extra = random.text(random.below(140), "\r\n");
        break;
      default:
        extra = "\r\n\r\n" + random.text(random.below(80), "\r\na");
        break;
    }
    check(find, name, text, extra);
  }
  // A head that ends with the blank line at each offset, no other candidate before it, and a
  // payload after; the same with the blank line cut short by the text's end.
  for (std::size_t at = 0; at < 200; ++at) {
    const std::string head = std::string(at, 'h');
    check(find, name, head + "\r\n\r\npayload", "");
    check(find, name, head + "\r\n\r\npayload", "\r\n\r\n" + std::string(70, 'x'));
    check(find, name, head + "\r\n\r", "\n" + std::string(70, '\n'));
    check(find, name, head + "\r\n", "\r\n" + std::string(70, '\r'));
    check(find, name, head + "\r\r\n\n\r\n\n\r\r\n\r\n", std::string(70, 'x'));
  }
}

}  // namespace

int main() {
  const char* const names[] = {"portable", "sse2", "avx2", "avx512", "neon"};
  for (const Isa isa : quoril::kAllIsas) {
    const char* name = names[static_cast<int>(isa)];
    const mp::BlankLineFinder find = mp::blank_line_finder(isa);
    std::printf("blank-line kernel %s: %s\n", name,
                find != nullptr ? "available" : "not available");
    if (find != nullptr) check_kernel(find, name);
  }
  std::printf("best: %s\n",
              mp::best_blank_line_finder() == mp::blank_line_finder(quoril::best_isa())
                  ? quoril::isa_name(quoril::best_isa())
                  : "another");
  std::printf("blank-line kernels: %ld checks, %ld failures\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
