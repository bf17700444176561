/* Where the C stack stands: the address of the calling frame's stack, read
   from Python. The difference between two nesting levels is what one level
   costs in C stack, whatever the thread's stack size. */
#include <Python.h>

static PyObject *stack_address(PyObject *self, PyObject *unused)
{
    (void)self, (void)unused;
    return PyLong_FromVoidPtr(__builtin_frame_address(0));
}

static PyMethodDef methods[] = {
    {"stack_address", stack_address, METH_NOARGS, "The address of this call's C stack frame."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "stack_probe",
    .m_doc = "Reads the C stack pointer.",
    .m_methods = methods,
};

PyMODINIT_FUNC PyInit_stack_probe(void)
{
    return PyModule_Create(&module);
}
