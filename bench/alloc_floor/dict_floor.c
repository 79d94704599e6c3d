/* The read floor of a document of dicts and lists, for the benchmark: every container walked
 * through the same limited-API calls json_dumps makes for it (PyDict_Next for a dict's entries,
 * PyList_GetItem for a list's elements, Py_SIZE for a list's length, PyDict_Size once a dict),
 * and nothing written; and the same with every int read through PyLong_AsSsize_t and every float
 * through PyFloat_AsDouble, as json_dumps reads those of the exact types. No str is read: the
 * encoder reads an ASCII str's characters in place and a key's text from its cache, with no call.
 * Built by bench/alloc_floor/build_floor.py. */
#define Py_LIMITED_API 0x030C0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* The count of values under `value` (itself included), so that no read can be left out; with
 * `read_numbers`, the ints' and floats' values are added in too. */
static unsigned long long walk(PyObject* value, int read_numbers, unsigned long long* sum) {
  PyTypeObject* const type = Py_TYPE(value);
  unsigned long long count = 1;
  if (type == &PyDict_Type) {
    Py_ssize_t position = 0;
    PyObject* key = NULL;
    PyObject* item = NULL;
    if (PyDict_Size(value) == 0) return count;
    while (PyDict_Next(value, &position, &key, &item)) {
      count += walk(item, read_numbers, sum);
    }
  } else if (type == &PyList_Type) {
    for (Py_ssize_t i = 0; i < Py_SIZE(value); ++i) {
      count += walk(PyList_GetItem(value, i), read_numbers, sum);
    }
  } else if (read_numbers && type == &PyLong_Type) {
    *sum += (unsigned long long)PyLong_AsSsize_t(value);
  } else if (read_numbers && type == &PyFloat_Type) {
    *sum += (unsigned long long)(long long)PyFloat_AsDouble(value);
  }
  return count;
}

/* walk_containers(value): the count of values, each container walked. */
static PyObject* walk_containers(PyObject* self, PyObject* value) {
  (void)self;
  unsigned long long sum = 0;
  return PyLong_FromUnsignedLongLong(walk(value, 0, &sum));
}

/* read_values(value): as walk_containers, with the ints and floats read; the count plus their
 * sum (wrapping). */
static PyObject* read_values(PyObject* self, PyObject* value) {
  (void)self;
  unsigned long long sum = 0;
  const unsigned long long count = walk(value, 1, &sum);
  if (PyErr_Occurred()) PyErr_Clear(); /* an int beyond 64 bits: read all the same */
  return PyLong_FromUnsignedLongLong(count + sum);
}

static PyMethodDef methods[] = {
    {"walk_containers", walk_containers, METH_O, "every dict and list walked, nothing read"},
    {"read_values", read_values, METH_O, "every container walked and its ints and floats read"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_dict_floor", NULL, 0, methods};

PyMODINIT_FUNC PyInit__dict_floor(void) { return PyModule_Create(&module); }
