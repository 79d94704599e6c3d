/* The read floor of a list of ints, for the benchmark: each element fetched and read as a signed
 * 64-bit integer through the same limited-API calls json_dumps makes for it (PyList_GetItem,
 * PyLong_AsSsize_t), and nothing written; and the same with each int's decimal text
 * and a comma written into a buffer by a plain two-digits-a-step writer, and no str made of it.
 * Built by bench/alloc_floor/build_floor.py. */
#define Py_LIMITED_API 0x030C0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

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
    sum += (unsigned long long)PyLong_AsSsize_t(PyList_GetItem(list, i));
  }
  if (PyErr_Occurred()) return NULL;
  return PyLong_FromUnsignedLongLong(sum);
}

static const char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* The text of `value` and a comma at dst; returns the end. The digits are made from the last,
 * two at a time, into a small array, and then copied. */
static char* write_int(char* dst, long long value) {
  char digits[20];
  char* end = digits + sizeof digits;
  char* first = end;
  unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
  while (magnitude >= 100) {
    first -= 2;
    memcpy(first, digit_pairs + 2 * (magnitude % 100), 2);
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    first -= 2;
    memcpy(first, digit_pairs + 2 * magnitude, 2);
  } else {
    *--first = (char)('0' + magnitude);
  }
  if (value < 0) *dst++ = '-';
  memcpy(dst, first, (size_t)(end - first));
  dst += end - first;
  *dst++ = ',';
  return dst;
}

/* write_ints(list): the ints of a list read as read_ints reads them and their texts written;
 * returns the count of bytes written, so that no write can be left out. */
static PyObject* write_ints(PyObject* self, PyObject* list) {
  (void)self;
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "write_ints(values: list)");
    return NULL;
  }
  const Py_ssize_t size = PyList_Size(list);
  /* 21 bytes each: a sign, 19 digits and the comma. */
  char* const text = (char*)PyMem_Malloc((size_t)size * 21 + 1);
  if (text == NULL) return PyErr_NoMemory();
  char* at = text;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const long long value = PyLong_AsSsize_t(PyList_GetItem(list, i));
    at = write_int(at, value);
  }
  const Py_ssize_t written = at - text;
  PyMem_Free(text);
  if (PyErr_Occurred()) return NULL;
  return PyLong_FromSsize_t(written);
}

static PyMethodDef methods[] = {
    {"read_ints", read_ints, METH_O, "the ints of a list read, nothing written"},
    {"write_ints", write_ints, METH_O, "the ints of a list read and their texts written"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_int_floor", NULL, 0, methods};

PyMODINIT_FUNC PyInit__int_floor(void) { return PyModule_Create(&module); }
