// Test-only extension _quoril_shell_probe: reaches the shell's failure paths that no call of the
// shipped module can, by calling its routines directly. Built by the tests, never shipped.
#include "call_entry.hpp"
#include "failure.hpp"
#include "json/output_buffer.hpp"
#include "json/str_layout.hpp"
#include "module.hpp"
#include "process_objects.hpp"
#include "python.hpp"
#include "ref.hpp"

#include <stdexcept>
#include <string>

namespace {

using quoril::Failure;
using quoril::Ref;
using quoril::Result;

// The first positional argument's UTF-8 text (the probes are called with a str there).
std::string text_argument(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) return {};
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(args[0], &size);
  if (text == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// raise_internal(text): the body fails with an internal failure carrying `text` ("" for none).
Result<Ref> raise_internal_body(PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  quoril::fail_internal(text_argument(args, nargs));
}

// raise_std_exception(text): the body throws a standard exception whose what() is `text`.
Result<Ref> raise_std_exception_body(PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  throw std::runtime_error(text_argument(args, nargs));
}

// require_null(exception or None): leaves `exception` pending, then applies require_object to a
// NULL result, as after a failed object-creating interpreter call.
Result<Ref> require_null_body(PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  if (nargs >= 1 && args[0] != Py_None) PyErr_SetRaisedException(Py_NewRef(args[0]));
  return quoril::require_object(nullptr);
}

// require_passthrough(object): require_object on a new reference gives that reference back.
Result<Ref> require_passthrough_body(PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return quoril::require_object(nargs >= 1 ? Py_NewRef(args[0]) : Py_NewRef(Py_None));
}

// refuse(type, text): the body gives back an exception to raise, type(text).
Result<Ref> refuse_body(PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  std::string text = nargs >= 2 ? text_argument(args + 1, nargs - 1) : std::string();
  return Failure::to_raise(args[0], std::move(text));
}

// give_back(exception or None): the body gives back `exception` as a raised exception; with None
// it takes the pending exception when there is none, which is the missing-error failure.
Result<Ref> give_back_body(PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  if (nargs >= 1 && args[0] != Py_None) PyErr_SetRaisedException(Py_NewRef(args[0]));
  return quoril::take_pending_failure();
}

// register(module, function): quoril::register_function, through the call entry so that an
// internal failure is converted as in the module.
Result<Ref> register_body(PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  if (nargs != 2) return Failure::type_error("register(module, function)");
  Result<void> registered = quoril::register_function(args[0], args[1]);
  if (registered.failed()) return std::move(registered.failure());
  return Ref::borrow(Py_None);
}

// internal_failure_type(): the process-wide type, made on first need.
Result<Ref> internal_failure_type_body(PyObject* const*, Py_ssize_t, PyObject*) {
  PyObject* type = quoril::internal_failure_type();
  if (type == nullptr) return quoril::take_pending_failure();
  return Ref::borrow(type);
}

// exec_slot(module): the module's Py_mod_exec slot run on any object; None when it succeeds.
PyObject* exec_slot(PyObject*, PyObject* module) {
  if (quoril::module_exec(module) != 0) return nullptr;
  if (PyErr_Occurred() != nullptr) {
    PyErr_SetString(PyExc_AssertionError, "module_exec returned 0 with an exception set");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// exec_slot_null(exception or None): the slot run on NULL, with `exception` pending if given.
PyObject* exec_slot_null(PyObject*, PyObject* exception) {
  if (exception != Py_None) PyErr_SetRaisedException(Py_NewRef(exception));
  if (quoril::module_exec(nullptr) != -1) {
    PyErr_SetString(PyExc_AssertionError, "module_exec(NULL) did not fail");
  }
  return nullptr;
}

// overrun_output_buffer(): moves an output buffer's cursor one byte past the room reserved,
// which a build with debug checks (the probe is one) stops with a report and an abort.
PyObject* overrun_output_buffer(PyObject*, PyObject*) {
  quoril::json::OutputBuffer out;
  out.reserve(8);
  out.advance(9);
  Py_RETURN_NONE;
}

// str_layout(): whether this build reads CPython's str layout at all, and whether the start-up
// checks found the str header readable and strs written in place as expected.
PyObject* str_layout(PyObject*, PyObject*) {
  using quoril::json::StrHeader;
  using quoril::json::WrittenStrs;
  return Py_BuildValue("{sOsOsO}", "built", quoril::json::kStrLayoutBuilt ? Py_True : Py_False,
                       "header_read", StrHeader::get().units_readable() ? Py_True : Py_False,
                       "written_in_place", WrittenStrs::get().available() ? Py_True : Py_False);
}

// seed_strs(): for each width (ASCII, Latin-1, UCS-2, UCS-4), the str that strs written in place
// start from, with its count of holders when made and whether a second one made alike is another
// object.
PyObject* seed_strs(PyObject*, PyObject*) {
  using quoril::json::Widest;
  using quoril::json::WrittenStrs;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (Widest widest : {Widest::kAscii, Widest::kLatin1, Widest::kBmp, Widest::kAstral}) {
    Ref seed = WrittenStrs::fresh_pair(widest);
    const Py_ssize_t holders = Py_REFCNT(seed.get());
    Ref other = WrittenStrs::fresh_pair(widest);
    Ref entry = Ref::steal(Py_BuildValue("(OnO)", seed.get(), holders,
                                         seed.get() != other.get() ? Py_True : Py_False));
    if (!entry || PyList_Append(list.get(), entry.get()) != 0) return nullptr;
  }
  return list.release();
}

template <quoril::Body body>
constexpr PyCFunction entry() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&quoril::call_entry<body>));
}

constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef probe_methods[] = {
    {"raise_internal", entry<raise_internal_body>(), kFastCall, nullptr},
    {"raise_std_exception", entry<raise_std_exception_body>(), kFastCall, nullptr},
    {"require_null", entry<require_null_body>(), kFastCall, nullptr},
    {"require_passthrough", entry<require_passthrough_body>(), kFastCall, nullptr},
    {"refuse", entry<refuse_body>(), kFastCall, nullptr},
    {"give_back", entry<give_back_body>(), kFastCall, nullptr},
    {"register", entry<register_body>(), kFastCall, nullptr},
    {"internal_failure_type", entry<internal_failure_type_body>(), kFastCall, nullptr},
    {"exec_slot", exec_slot, METH_O, nullptr},
    {"exec_slot_null", exec_slot_null, METH_O, nullptr},
    {"overrun_output_buffer", overrun_output_buffer, METH_NOARGS, nullptr},
    {"str_layout", str_layout, METH_NOARGS, nullptr},
    {"seed_strs", seed_strs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_definition = {
    PyModuleDef_HEAD_INIT,
    "_quoril_shell_probe",
    "",
    0,
    probe_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quoril_shell_probe() { return PyModuleDef_Init(&probe_definition); }
