// Raising failures: exceptions to make, exceptions taken back, internal failures.
#include "call_entry.hpp"

#include "process_objects.hpp"
#include "ref.hpp"

namespace quoril {

void raise_failure(Failure failure) noexcept {
  switch (failure.kind()) {
    case Failure::Kind::kToRaise: {
      const std::string& message = failure.message();
      Ref text = Ref::steal(
          PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
      if (text) PyErr_SetObject(failure.type(), text.get());
      return;
    }
    case Failure::Kind::kRaised:
      PyErr_SetRaisedException(failure.exception().release());
      return;
    case Failure::Kind::kInternal: {
      PyObject* type = internal_failure_type();
      if (type == nullptr) return;
      const std::string& message =
          failure.message().empty() ? std::string(kDefaultInternalText) : failure.message();
      Ref text = Ref::steal(
          PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
      if (!text) return;
      Ref args = Ref::steal(PyTuple_New(1));
      if (!args) return;
      PyTuple_SetItem(args.get(), 0, text.release());
      PyErr_SetObject(type, args.get());
      return;
    }
  }
}

}  // namespace quoril
