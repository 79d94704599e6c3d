// The one place that includes Python.h, always against the 3.12 stable ABI.
#pragma once

#ifndef Py_LIMITED_API
#error "quoril_accel is built against the limited API (Py_LIMITED_API=0x030C0000)"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
