// The module's execution slot and function registration, declared for the native tests.
#pragma once

#include "failure.hpp"
#include "python.hpp"

namespace quoril {

// Adds `function` to `module` under its __name__ and appends that name to __all__ (made when
// missing).
Result<void> register_function(PyObject* module, PyObject* function);

// The Py_mod_exec slot: creates and registers json_dumps and multipart_sections.
int module_exec(PyObject* module) noexcept;

}  // namespace quoril
