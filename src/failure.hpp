// What a call gives back instead of a result, and the internal failure that unwinds to the entry.
#pragma once

#include "debug_check.hpp"
#include "python.hpp"
#include "ref.hpp"
#include "source_location.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quoril {

// One of three kinds: an exception still to be made (type and message), an exception the
// interpreter already raised, or an internal failure (text only; see InternalFailure).
class Failure {
 public:
  enum class Kind : unsigned char { kToRaise, kRaised, kInternal };

  // `type` is a borrowed pointer to a static exception type such as PyExc_TypeError.
  static Failure to_raise(PyObject* type, std::string message) {
    return Failure(Kind::kToRaise, type, std::move(message), Ref());
  }
  static Failure type_error(std::string message) {
    return to_raise(PyExc_TypeError, std::move(message));
  }
  static Failure raised(Ref exception) {
    return Failure(Kind::kRaised, nullptr, std::string(), std::move(exception));
  }
  static Failure internal(std::string text) {
    return Failure(Kind::kInternal, nullptr, std::move(text), Ref());
  }

  Kind kind() const noexcept { return kind_; }
  PyObject* type() const noexcept { return type_; }
  const std::string& message() const noexcept { return message_; }
  Ref& exception() noexcept { return exception_; }

 private:
  Failure(Kind kind, PyObject* type, std::string message, Ref exception)
      : kind_(kind), type_(type), message_(std::move(message)), exception_(std::move(exception)) {}

  Kind kind_;
  PyObject* type_;
  std::string message_;
  Ref exception_;
};

// Takes the pending exception out of the interpreter (clearing it), or, when an interpreter call
// reported failure and left nothing pending, the SystemError that says so.
Failure take_pending_failure();

// A value or the Failure that took its place: what the bodies, the binding, the bytes conversion
// and both cores give back. Result<void> carries no value: success, or a Failure.
template <class T>
class [[nodiscard]] Result {
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  Result(T value) noexcept : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT

  bool failed() const noexcept { return failure_.has_value(); }
  T& value() noexcept {
    QUORIL_DEBUG_CHECK(!failed());
    return value_;
  }
  Failure& failure() noexcept {
    QUORIL_DEBUG_CHECK(failed());
    return *failure_;
  }

 private:
  T value_{};
  std::optional<Failure> failure_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() noexcept = default;                               // success
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit by design

  bool failed() const noexcept { return failure_.has_value(); }
  Failure& failure() noexcept {
    QUORIL_DEBUG_CHECK(failed());
    return *failure_;
  }

 private:
  std::optional<Failure> failure_;
};

// Thrown where the module's own code fails in a way that is no Python error; caught only by the
// call entry and the execution slot, which raise it as the internal-failure exception.
struct InternalFailure {
  std::string text;
};

// The C++ exception being handled, as a Failure; called only inside a catch block, by the call
// entry and the execution slot. An InternalFailure keeps its text; std::bad_alloc becomes the
// interpreter's MemoryError; any other std::exception is reported and becomes an internal failure
// with its what() text. Anything else is not the module's and ends the process (the callers are
// noexcept).
Failure failure_from_current_exception() noexcept;

// Writes a report of an internal failure, naming the place and the text, to standard error.
void report_internal_failure(const std::string& text, SourceLocation where);

// Writes a report naming the place and the text to standard error, then throws InternalFailure.
[[noreturn]] void fail_internal(std::string text, SourceLocation where = SourceLocation::current());

// A new object from an interpreter call, or, for NULL, the pending exception (if any) written out
// as unraisable and the internal failure "PyObject pointer is null".
inline Ref require_object(PyObject* result, SourceLocation where = SourceLocation::current()) {
  if (result == nullptr) [[unlikely]] {
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    fail_internal("PyObject pointer is null", where);
  }
  return Ref::steal(result);
}

}  // namespace quoril
