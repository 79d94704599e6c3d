// Objects made once per process on first need: the internal-failure type and interned names.
#pragma once

#include "python.hpp"

namespace quoril {

enum class InternedName { kName, kAll, kAddNote };

// Each returns a borrowed pointer that lives until the process ends, or NULL with the
// interpreter's exception pending when the object could not be made.
PyObject* internal_failure_type();
PyObject* interned_name(InternedName which);

}  // namespace quoril
