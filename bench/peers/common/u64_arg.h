/* Conversion of one argument to an unsigned 64-bit value with qelt's rules,
   shared by every compiled peer so that they differ in their binding only. */
#ifndef BENCH_U64_ARG_H
#define BENCH_U64_ARG_H

#include <Python.h>
#include <stdint.h>

/* A TypeError of exactly that type gets the parameter's name in front and
   keeps its cause; anything else passes unchanged. Runs on failure only. */
static inline void u64_arg_qualify(const char *name)
{
    PyObject *exc = PyErr_GetRaisedException();
    if (exc == NULL || !Py_IS_TYPE(exc, (PyTypeObject *)PyExc_TypeError)) {
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': %S", name, exc);
    PyObject *qualified = PyErr_GetRaisedException();
    PyException_SetCause(qualified, PyException_GetCause(exc));
    Py_DECREF(exc);
    PyErr_SetRaisedException(qualified);
}

/* Returns 0 with *out set, or -1 with the exception set. */
static inline int u64_arg(PyObject *obj, const char *name, uint64_t *out)
{
    PyObject *index = PyNumber_Index(obj);
    if (index == NULL) {
        u64_arg_qualify(name);
        return -1;
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (value == (unsigned long long)-1 && PyErr_Occurred())
        return -1;
    *out = value;
    return 0;
}

#endif
