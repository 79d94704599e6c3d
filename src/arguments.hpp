// Argument binding against a function's parameter list, and bytes arguments as borrowed views.
#pragma once

#include "failure.hpp"
#include "python.hpp"

#include <array>
#include <string>
#include <string_view>

namespace quoril {

inline constexpr std::size_t kMaxParameters = 2;

// Every parameter of both functions is required and may be passed by position or by keyword.
struct CallSignature {
  std::string_view function_name;
  std::array<std::string_view, kMaxParameters> parameter_names;
  std::size_t positional_count;
  std::size_t required_count;
};

inline constexpr CallSignature kJsonDumpsSignature{"json_dumps", {"value", {}}, 1, 1};
inline constexpr CallSignature kMultipartSectionsSignature{
    "multipart_sections", {"body", "delimiter"}, 2, 2};

// One borrowed pointer per parameter, filled by bind_arguments.
using ArgumentSlots = std::array<PyObject*, kMaxParameters>;

// Fills `slots` from a fast call; gives back the argument error when the call does not fit.
Result<void> bind_arguments(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, ArgumentSlots& slots);

// The read-only contents of a bytes argument (or a subclass), valid while the caller holds it.
struct ByteView {
  const char* data = nullptr;
  std::size_t size = 0;
};

// The contents of `argument`, or the bytes-conversion error naming `parameter_name` when it is
// not bytes.
Result<ByteView> borrow_bytes_argument(PyObject* argument, std::string_view parameter_name);

// "'T' object is not an instance of 'E'" (or the form for None), with the qualified type names.
std::string type_mismatch_message(PyObject* object, PyTypeObject* expected);

}  // namespace quoril
