// Failure helpers shared by the shell and both cores.
#include "failure.hpp"

#include <cstdio>
#include <exception>
#include <new>

namespace quoril {

Failure take_pending_failure() {
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) {
    return Failure::to_raise(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return Failure::raised(Ref::steal(exception));
}

Failure failure_from_current_exception() noexcept {
  try {
    throw;
  } catch (InternalFailure& internal) {
    return Failure::internal(std::move(internal.text));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return take_pending_failure();
  } catch (const std::exception& error) {
    // A C++ library failure other than memory: reported here, where it is first caught.
    report_internal_failure(error.what(), SourceLocation::current());
    return Failure::internal(error.what());
  }
}

void report_internal_failure(const std::string& text, SourceLocation where) {
  std::fprintf(stderr, "quoril_accel: internal failure at %s:%u in %s: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), text.c_str());
  std::fflush(stderr);
}

void fail_internal(std::string text, SourceLocation where) {
  report_internal_failure(text, where);
  throw InternalFailure{std::move(text)};
}

}  // namespace quoril
