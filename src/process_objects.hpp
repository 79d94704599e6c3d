// Objects made once per process on first need: the internal-failure type, interned names,
// bytes.find and bytes.split.
#pragma once

#include "python.hpp"

namespace quoril {

enum class InternedName { kName, kAll, kAddNote };

// Each returns a borrowed pointer that lives until the process ends, or NULL with the
// interpreter's exception pending when the object could not be made.
PyObject* internal_failure_type();
PyObject* interned_name(InternedName which);
// The base bytes type's find method, unbound: calling it never runs a subclass's override.
PyObject* bytes_find_method();
// The base bytes type's split method, unbound, likewise.
PyObject* bytes_split_method();

}  // namespace quoril
