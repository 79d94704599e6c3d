// The common entry of every call: runs a body and turns what it gives back into a result or a
// raised exception.
#pragma once

#include "failure.hpp"
#include "python.hpp"
#include "ref.hpp"

#include <utility>

namespace quoril {

using Body = Result<Ref> (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Raises a failure in the interpreter. Never throws; if the exception itself cannot be made,
// the interpreter's own pending exception (normally MemoryError) is left raised.
void raise_failure(Failure failure) noexcept;

// Text for an internal failure that carries none.
inline constexpr const char kDefaultInternalText[] =
    "a failure occurred in the native code of quoril_accel";

template <Body body>
PyObject* call_entry(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  try {
    Result<Ref> result = body(args, nargs, kwnames);
    if (!result.failed()) [[likely]]
      return result.value().release();
    raise_failure(std::move(result.failure()));
  } catch (...) {
    raise_failure(failure_from_current_exception());
  }
  return nullptr;
}

}  // namespace quoril
