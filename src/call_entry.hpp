// The common entry of every call: runs a body and turns what it gives back into a result or a
// raised exception.
#pragma once

#include "failure.hpp"
#include "python.hpp"

#include <exception>
#include <new>
#include <optional>

namespace quoril {

using Body = Outcome (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Raises a failure in the interpreter. Never throws; if the exception itself cannot be made,
// the interpreter's own pending exception (normally MemoryError) is left raised.
void raise_failure(Failure failure) noexcept;

// Text for an internal failure that carries none.
inline constexpr const char kDefaultInternalText[] =
    "a failure occurred in the native code of quoril_accel";

template <Body body>
PyObject* call_entry(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  std::optional<Failure> failure;
  try {
    Outcome outcome = body(args, nargs, kwnames);
    if (!outcome.failed()) [[likely]]
      return outcome.value().release();
    failure.emplace(std::move(outcome.failure()));
  } catch (InternalFailure& internal) {
    failure.emplace(Failure::internal(std::move(internal.text)));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    // A C++ library failure other than memory: reported here, where it is first caught.
    report_internal_failure(error.what(), std::source_location::current());
    failure.emplace(Failure::internal(error.what()));
  }
  raise_failure(std::move(*failure));
  return nullptr;
}

}  // namespace quoril
