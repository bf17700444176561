/* The floor: sum_as_string written by hand on the interpreter's API with the
   least binding that still checks every argument. Nothing can bind a fast
   call for less, so qelt's cost is read as a ratio to this one. */
#include <Python.h>

#include "u64_arg.h"
#include "u64_text.h"

static PyObject *name_a;
static PyObject *name_b;

/* Keyword names written in Python source arrive as the interned constants of
   the caller's code object, so the pointer test settles almost every call;
   the compare covers names built at run time. */
static int keyword_slot(PyObject *name)
{
    if (name == name_a)
        return 0;
    if (name == name_b)
        return 1;
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "a") == 0)
            return 0;
        if (PyUnicode_CompareWithASCIIString(name, "b") == 0)
            return 1;
    }
    return -1;
}

static int bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                PyObject *slots[2])
{
    static const char *const names[2] = {"a", "b"};
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError,
                     "sum_as_string() takes 2 positional arguments but %zd were given",
                     nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++)
        slots[i] = args[i];
    if (kwnames != NULL) {
        Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; k++) {
            PyObject *name = PyTuple_GET_ITEM(kwnames, k);
            int slot = keyword_slot(name);
            if (slot < 0) {
                PyErr_Format(PyExc_TypeError,
                             "sum_as_string() got an unexpected keyword argument '%S'",
                             name);
                return -1;
            }
            if (slots[slot] != NULL) {
                PyErr_Format(PyExc_TypeError,
                             "sum_as_string() got multiple values for argument '%s'",
                             names[slot]);
                return -1;
            }
            slots[slot] = args[nargs + k];
        }
    }
    if (slots[0] == NULL && slots[1] == NULL) {
        PyErr_SetString(PyExc_TypeError,
                        "sum_as_string() missing 2 required positional arguments: 'a' and 'b'");
        return -1;
    }
    if (slots[0] == NULL || slots[1] == NULL) {
        PyErr_Format(PyExc_TypeError,
                     "sum_as_string() missing 1 required positional argument: '%s'",
                     names[slots[0] == NULL ? 0 : 1]);
        return -1;
    }
    return 0;
}

static PyObject *sum_as_string(PyObject *self, PyObject *const *args,
                               Py_ssize_t nargs, PyObject *kwnames)
{
    (void)self;
    PyObject *slots[2] = {NULL, NULL};
    uint64_t a, b;
    if (bind(args, nargs, kwnames, slots) < 0 || u64_arg(slots[0], "a", &a) < 0 ||
        u64_arg(slots[1], "b", &b) < 0)
        return NULL;
    char digits[U64_TEXT_MAX];
    size_t start = u64_text(a + b, digits);
    return PyUnicode_FromStringAndSize(digits + start, (Py_ssize_t)(U64_TEXT_MAX - start));
}

static PyMethodDef methods[] = {
    {"sum_as_string", (PyCFunction)(void (*)(void))sum_as_string,
     METH_FASTCALL | METH_KEYWORDS,
     "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "floor_sum", "The hand-written floor peer.", 0, methods,
};

PyMODINIT_FUNC PyInit_floor_sum(void)
{
    name_a = PyUnicode_InternFromString("a");
    name_b = PyUnicode_InternFromString("b");
    if (name_a == NULL || name_b == NULL)
        return NULL;
    return PyModule_Create(&module);
}
