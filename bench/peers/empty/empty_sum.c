/* The empty dispatch: a function of sum_as_string's calling convention that
   looks at nothing and returns a constant. No implementation of any kind can
   be called for less, so it marks the physical limit of a call. */
#include <Python.h>

static PyObject *result;

static PyObject *sum_as_string(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames)
{
    (void)self, (void)args, (void)nargs, (void)kwnames;
    return Py_NewRef(result);
}

static PyMethodDef methods[] = {
    {"sum_as_string", (PyCFunction)(void (*)(void))sum_as_string, METH_FASTCALL | METH_KEYWORDS,
     "sum_as_string(a, b)\n--\n\nReturns '3' whatever it is given."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "empty_sum",
    .m_doc = "The empty-dispatch peer.",
    .m_methods = methods,
};

PyMODINIT_FUNC PyInit_empty_sum(void)
{
    if ((result = PyUnicode_FromStringAndSize("3", 1)) == NULL)
        return NULL;
    return PyModule_Create(&module);
}
