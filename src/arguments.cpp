// Argument binding, the argument errors and their exact wording, bytes conversion.
#include "arguments.hpp"

#include "attributes.hpp"
#include "process_objects.hpp"

#include <cstring>
#include <string>

namespace quoril {
namespace {

// UTF-8 text of a str in which each lone surrogate becomes three U+FFFD: encoded with
// "surrogatepass", a surrogate turns into ED A0..BF xx, which well-formed UTF-8 never holds.
// Empty optional with the interpreter's exception pending when the encoding fails.
QUORIL_COLD std::optional<std::string> readable_text(PyObject* str) {
  Ref encoded = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!encoded) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  constexpr char kReplacement[] = "\xEF\xBF\xBD";
  for (Py_ssize_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    const bool surrogate =
        byte == 0xED && i + 2 < size && (static_cast<unsigned char>(data[i + 1]) & 0xE0) == 0xA0;
    if (surrogate) {
      for (int k = 0; k < 3; ++k) text += kReplacement;
      i += 2;
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

QUORIL_COLD std::string type_qualified_name(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetQualName(type));
  std::optional<std::string> text;
  if (name) text = readable_text(name.get());
  if (!text) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return *std::move(text);
}

QUORIL_COLD std::string keyword_text(PyObject* name) {
  Ref str = Ref::steal(PyObject_Str(name));
  std::optional<std::string> text;
  if (str) text = readable_text(str.get());
  if (text) return *std::move(text);
  PyErr_WriteUnraisable(name);
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(name)));
  if (type_name) text = readable_text(type_name.get());
  if (!text) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return "<unprintable " + *text + " object>";
}

std::string display_name(const CallSignature& signature) {
  return std::string(signature.function_name) + "()";
}

QUORIL_COLD Failure too_many_positional(const CallSignature& signature, Py_ssize_t nargs) {
  return Failure::type_error(display_name(signature) + " takes " +
                             std::to_string(signature.positional_count) +
                             " positional arguments but " + std::to_string(nargs) + " were given");
}

QUORIL_COLD Failure unexpected_keyword(const CallSignature& signature, PyObject* name) {
  return Failure::type_error(display_name(signature) + " got an unexpected keyword argument '" +
                             keyword_text(name) + "'");
}

QUORIL_COLD Failure duplicate_argument(const CallSignature& signature, std::size_t index) {
  return Failure::type_error(display_name(signature) + " got multiple values for argument '" +
                             std::string(signature.parameter_names[index]) + "'");
}

QUORIL_COLD Failure missing_arguments(const CallSignature& signature, const ArgumentSlots& slots) {
  std::string names;
  std::size_t count = 0;
  for (std::size_t i = 0; i < signature.required_count; ++i) {
    if (slots[i] != nullptr) continue;
    if (count > 0) names += " and ";
    names += "'" + std::string(signature.parameter_names[i]) + "'";
    ++count;
  }
  return Failure::type_error(
      display_name(signature) + " missing " + std::to_string(count) +
      (count == 1 ? " required positional argument: " : " required positional arguments: ") +
      names);
}

QUORIL_COLD Failure bytes_conversion_error(PyObject* argument, std::string_view parameter) {
  const std::string message = type_mismatch_message(argument, &PyBytes_Type);
  Ref note = require_object(
      PyUnicode_FromString(("while processing '" + std::string(parameter) + "'").c_str()));
  Ref message_str = require_object(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));

  // The exception object is made in a hold of the lock of its own: the thread lets go of the
  // hold it was called with, takes the lock through the GIL-state API, makes the object, lets
  // that hold go and only then retakes its own. PyGILState_Ensure on a thread that still held
  // the lock would merely nest in that hold, hence the release first; the thread state is
  // restored last because the rest of the call runs on it. Other threads may run at both
  // switches; a refused argument is a cold path, so they cost nothing that matters.
  PyThreadState* thread = PyEval_SaveThread();
  const PyGILState_STATE state = PyGILState_Ensure();
  PyErr_SetObject(PyExc_TypeError, message_str.get());
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  PyGILState_Release(state);
  PyEval_RestoreThread(thread);
  if (!exception) return take_pending_failure();
  // Making the TypeError can itself fail (a MemoryError, say, which may be the interpreter's
  // shared last-resort instance): that exception passes on unchanged, without the note.
  if (!Py_IS_TYPE(exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    return Failure::raised(std::move(exception));
  }

  // A failing add_note never hides the TypeError: it is then raised without its note.
  PyObject* add_note = interned_name(InternedName::kAddNote);
  if (add_note == nullptr) {
    PyErr_Clear();
  } else {
    PyObject* call_args[] = {exception.get(), note.get()};
    Ref result = Ref::steal(PyObject_VectorcallMethod(add_note, call_args, 2, nullptr));
    if (!result) PyErr_Clear();
  }
  return Failure::raised(std::move(exception));
}

}  // namespace

std::string type_mismatch_message(PyObject* object, PyTypeObject* expected) {
  const std::string expected_name = type_qualified_name(expected);
  if (object == Py_None) return "'None' is not an instance of '" + expected_name + "'";
  return "'" + type_qualified_name(Py_TYPE(object)) + "' object is not an instance of '" +
         expected_name + "'";
}

Result<void> bind_arguments(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, ArgumentSlots& slots) {
  slots.fill(nullptr);
  const auto positional = static_cast<Py_ssize_t>(signature.positional_count);
  for (Py_ssize_t i = 0; i < nargs && i < positional; ++i) slots[i] = args[i];
  if (nargs > positional) return too_many_positional(signature, nargs);

  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* name = PyTuple_GetItem(kwnames, k);
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &length);
    if (text == nullptr) {
      PyErr_Clear();
      return unexpected_keyword(signature, name);
    }
    const std::string_view key(text, static_cast<std::size_t>(length));
    std::size_t index = 0;
    while (index < signature.positional_count && signature.parameter_names[index] != key) ++index;
    if (index == signature.positional_count) return unexpected_keyword(signature, name);
    if (slots[index] != nullptr) return duplicate_argument(signature, index);
    slots[index] = args[nargs + k];
  }

  for (std::size_t i = static_cast<std::size_t>(nargs); i < signature.required_count; ++i) {
    if (slots[i] == nullptr) return missing_arguments(signature, slots);
  }
  return {};
}

Result<ByteView> borrow_bytes_argument(PyObject* argument, std::string_view parameter_name) {
  if ((PyType_GetFlags(Py_TYPE(argument)) & Py_TPFLAGS_BYTES_SUBCLASS) == 0) [[unlikely]] {
    return bytes_conversion_error(argument, parameter_name);
  }
  const char* data = PyBytes_AsString(argument);
  const Py_ssize_t size = PyBytes_Size(argument);
  return ByteView{data, static_cast<std::size_t>(size)};
}

}  // namespace quoril
