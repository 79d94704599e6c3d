// The module quoril_accel: its definition, the execution slot, and the bodies of its two functions.
#include "module.hpp"
#include "arguments.hpp"
#include "attributes.hpp"
#include "call_entry.hpp"
#include "failure.hpp"
#include "json/encoder.hpp"
#include "multipart/split_sections.hpp"
#include "process_objects.hpp"
#include "python.hpp"
#include "ref.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace quoril {
namespace {

Result<Ref> json_dumps_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgumentSlots slots;
  Result<void> bound = bind_arguments(kJsonDumpsSignature, args, nargs, kwnames, slots);
  if (bound.failed()) return std::move(bound.failure());
  return json::dumps(slots[0]);
}

Result<Ref> multipart_sections_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgumentSlots slots;
  Result<void> bound = bind_arguments(kMultipartSectionsSignature, args, nargs, kwnames, slots);
  if (bound.failed()) return std::move(bound.failure());
  Result<ByteView> body = borrow_bytes_argument(slots[0], "body");
  if (body.failed()) return std::move(body.failure());
  Result<ByteView> delimiter = borrow_bytes_argument(slots[1], "delimiter");
  if (delimiter.failed()) return std::move(delimiter.failure());
  return multipart::split_sections(
      slots[0], std::string_view(body.value().data, body.value().size), slots[1],
      std::string_view(delimiter.value().data, delimiter.value().size));
}

constexpr int kFastCallStaticKeywords = METH_FASTCALL | METH_STATIC | METH_KEYWORDS;
static_assert(kFastCallStaticKeywords == 0x00a2);

PyMethodDef json_dumps_record = {
    "json_dumps",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry<json_dumps_body>)),
    kFastCallStaticKeywords,
    "json_dumps(value)\n--\n\n"
    "Compact JSON matching `json.dumps(x, ensure_ascii=False, separators=(\",\", \":\"))`\n"
    "for None / bool / str / int(i64) / finite float / list / tuple / str-keyed dict.",
};

PyMethodDef multipart_sections_record = {
    "multipart_sections",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&call_entry<multipart_sections_body>)),
    kFastCallStaticKeywords,
    "multipart_sections(body, delimiter)\n--\n\n"
    "Multipart section splitting matching `quoril.formdata._py_sections`\n"
    "exactly: sections after each delimiter, stop at the closing `--`\n"
    "marker, strip one leading CRLF, split head/payload at the first blank\n"
    "line, strip one trailing CRLF from the payload. Semantic parsing (the\n"
    "dispositions, building the package's file objects) stays in the\n"
    "Python package; this function only replaces the per-section copies of\n"
    "a plain `bytes.split` with a vectorised substring scan and a single\n"
    "copy for each head and each payload.",
};

// Describes the pending exception (type, value, traceback) for an internal-failure text.
QUORIL_COLD std::string describe_pending_exception() {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  if (!exception) return "no exception was set";
  auto text_of = [](PyObject* object) -> std::string {
    Ref repr = Ref::steal(PyObject_Repr(object));
    const char* utf8 = repr ? PyUnicode_AsUTF8AndSize(repr.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();
      return "<unprintable>";
    }
    return utf8;
  };
  Ref traceback = Ref::steal(PyException_GetTraceback(exception.get()));
  Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(exception.get())));
  std::string type_text = type_name ? text_of(type_name.get()) : "<unknown type>";
  if (!type_name) PyErr_Clear();
  return "type=" + type_text + " value=" + text_of(exception.get()) +
         " traceback=" + (traceback ? text_of(traceback.get()) : std::string("None"));
}

QUORIL_COLD int fail_slot(Failure failure) {
  raise_failure(std::move(failure));
  return -1;
}

}  // namespace

Result<void> register_function(PyObject* module, PyObject* function) {
  PyObject* name_attr = interned_name(InternedName::kName);
  if (name_attr == nullptr) return take_pending_failure();
  Ref name = Ref::steal(PyObject_GetAttr(function, name_attr));
  if (!name) return take_pending_failure();
  if ((PyType_GetFlags(Py_TYPE(name.get())) & Py_TPFLAGS_UNICODE_SUBCLASS) == 0) {
    return Failure::type_error(type_mismatch_message(name.get(), &PyUnicode_Type));
  }

  PyObject* all_attr = interned_name(InternedName::kAll);
  if (all_attr == nullptr) return take_pending_failure();
  Ref all = Ref::steal(PyObject_GetAttr(module, all_attr));
  if (all) {
    if ((PyType_GetFlags(Py_TYPE(all.get())) & Py_TPFLAGS_LIST_SUBCLASS) == 0) {
      return Failure::type_error(type_mismatch_message(all.get(), &PyList_Type));
    }
  } else {
    PyObject* pending = PyErr_Occurred();
    if (pending == nullptr || !PyErr_GivenExceptionMatches(pending, PyExc_AttributeError)) {
      return take_pending_failure();
    }
    PyErr_Clear();
    all = require_object(PyList_New(0));
    if (PyObject_SetAttr(module, all_attr, all.get()) == -1) return take_pending_failure();
  }

  if (PyList_Append(all.get(), name.get()) == -1) {
    fail_internal("could not append __name__ to __all__: " + describe_pending_exception());
  }
  all.reset();
  if (PyObject_SetAttr(module, name.get(), function) == -1) return take_pending_failure();
  return {};
}

namespace {

Result<void> add_function(PyObject* module, PyMethodDef* record) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return take_pending_failure();
  Ref function = Ref::steal(PyCMethod_New(record, module, module_name.get(), nullptr));
  module_name.reset();
  if (!function) return take_pending_failure();
  return register_function(module, function.get());
}

}  // namespace

int module_exec(PyObject* module) noexcept {
  try {
    if (module == nullptr) return fail_slot(take_pending_failure());
    if (!Py_IS_TYPE(module, &PyModule_Type) &&
        PyType_IsSubtype(Py_TYPE(module), &PyModule_Type) == 0) {
      return fail_slot(Failure::type_error(type_mismatch_message(module, &PyModule_Type)));
    }
    for (PyMethodDef* record : {&json_dumps_record, &multipart_sections_record}) {
      Result<void> added = add_function(module, record);
      if (added.failed()) return fail_slot(std::move(added.failure()));
    }
    return 0;
  } catch (...) {
    return fail_slot(failure_from_current_exception());
  }
}

namespace {

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "quoril_accel", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quoril

PyMODINIT_FUNC PyInit_quoril_accel() { return PyModuleDef_Init(&quoril::module_definition); }
