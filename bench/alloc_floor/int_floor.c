/* The read floor of a list of ints, for the benchmark: each element fetched and read as a signed
 * 64-bit integer through the same limited-API calls json_dumps makes for it (PyList_GetItem,
 * PyLong_AsLongLongAndOverflow), and nothing written. Built by bench/alloc_floor/build_floor.py. */
#define Py_LIMITED_API 0x030C0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* read_ints(list): the sum of the ints, so that no read can be left out. */
static PyObject* read_ints(PyObject* self, PyObject* list) {
  (void)self;
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "read_ints(values: list)");
    return NULL;
  }
  unsigned long long sum = 0;
  const Py_ssize_t size = PyList_Size(list);
  for (Py_ssize_t i = 0; i < size; ++i) {
    int overflow = 0;
    sum += (unsigned long long)PyLong_AsLongLongAndOverflow(PyList_GetItem(list, i), &overflow);
    sum += (unsigned long long)overflow;
  }
  if (PyErr_Occurred()) return NULL;
  return PyLong_FromUnsignedLongLong(sum);
}

static PyMethodDef methods[] = {
    {"read_ints", read_ints, METH_O, "the ints of a list read, nothing written"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_int_floor", NULL, 0, methods};

PyMODINIT_FUNC PyInit__int_floor(void) { return PyModule_Create(&module); }
