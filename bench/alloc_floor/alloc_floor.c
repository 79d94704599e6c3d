/* The allocation floor of a multipart split, for the benchmark: given a body and the offsets of
 * each head and payload in it, make exactly the objects a split returns (one bytes object per
 * head and per payload, a 2-tuple per pair, one list) through the same limited API, in the
 * same order, with no scanning at all. Built by bench/alloc_floor/build_floor.py. */
#define Py_LIMITED_API 0x030C0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* pairs(body, offsets): offsets is a bytes object of native Py_ssize_t values, four per pair
 * (head start, head end, payload start, payload end). */
static PyObject* pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  if (nargs != 2 || !PyBytes_Check(args[0]) || !PyBytes_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "pairs(body: bytes, offsets: bytes)");
    return NULL;
  }
  const char* body = PyBytes_AsString(args[0]);
  const Py_ssize_t* offsets = (const Py_ssize_t*)PyBytes_AsString(args[1]);
  const Py_ssize_t count = PyBytes_Size(args[1]) / (Py_ssize_t)(4 * sizeof(Py_ssize_t));
  PyObject** made = PyMem_Malloc((size_t)(2 * count + 1) * sizeof(PyObject*));
  if (made == NULL) return PyErr_NoMemory();
  Py_ssize_t done = 0;
  PyObject* list = NULL;
  for (; done < 2 * count; ++done) {
    const Py_ssize_t* span = offsets + 2 * done;
    made[done] = PyBytes_FromStringAndSize(body + span[0], span[1] - span[0]);
    if (made[done] == NULL) goto failed;
  }
  list = PyList_New(count);
  if (list == NULL) goto failed;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* tuple = PyTuple_New(2);
    if (tuple == NULL) goto failed;
    PyTuple_SetItem(tuple, 0, made[2 * i]);
    PyTuple_SetItem(tuple, 1, made[2 * i + 1]);
    made[2 * i] = made[2 * i + 1] = NULL;
    PyList_SetItem(list, i, tuple);
  }
  PyMem_Free(made);
  return list;
failed:
  for (Py_ssize_t i = 0; i < done; ++i) Py_XDECREF(made[i]);
  Py_XDECREF(list);
  PyMem_Free(made);
  return NULL;
}

static PyMethodDef methods[] = {
    {"pairs", (PyCFunction)(void (*)(void))pairs, METH_FASTCALL, "the objects of a split"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_alloc_floor", NULL, 0, methods};

PyMODINIT_FUNC PyInit__alloc_floor(void) { return PyModule_Create(&module); }
