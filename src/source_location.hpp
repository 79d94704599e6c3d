// Where in the source a call was made: the standard library's std::source_location where it has
// one, else the same three facts from the compiler's builtins (Clang before 15 with libstdc++),
// else nothing but the fact that the place is unknown.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quoril {

#if defined(__cpp_lib_source_location)

using SourceLocation = std::source_location;

#else

#if defined(__has_builtin)
#if __has_builtin(__builtin_FILE) && __has_builtin(__builtin_LINE) && \
    __has_builtin(__builtin_FUNCTION)
#define QUORIL_HAS_LOCATION_BUILTINS 1
#endif
#endif

// The parts of std::source_location that the failure reports use. As a default argument,
// current() names the place of the call that left the argument out.
class SourceLocation {
 public:
#if defined(QUORIL_HAS_LOCATION_BUILTINS)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, function);
  }
#else
  static constexpr SourceLocation current() noexcept {
    return SourceLocation("<unknown file>", 0, "<unknown function>");
  }
#endif

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line, const char* function) noexcept
      : file_(file), line_(line), function_(function) {}

  const char* file_;
  unsigned line_;
  const char* function_;
};

#endif

}  // namespace quoril
