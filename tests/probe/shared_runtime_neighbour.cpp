// A test-only extension on the shared C++ runtime, written as any C++ extension is, without
// qelt's runtime: qelt, which carries its own copy of the C++ runtime's language support, must
// work beside it, and it beside qelt, on every thread (test_coexistence.py).

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

[[noreturn, gnu::noinline]] void throw_own(const char* what) { throw std::runtime_error(what); }

// handling(callback) -> (callback's result, the handled exception's what(), its type's name):
// calls back into Python while this runtime handles an exception of its own, then rethrows and
// catches that exception again and returns what the runtime says it is handling. The callback's
// exception, if any, is the call's.
PyObject* handling(PyObject* /*module*/, PyObject* callback) {
  try {
    throw_own("thrown by the shared runtime");
  } catch (const std::runtime_error&) {
    PyObject* result = PyObject_CallNoArgs(callback);
    std::string what;
    try {
      throw;
    } catch (const std::runtime_error& again) {
      what = again.what();
    }
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (result == nullptr) {
      return nullptr;
    }
    return Py_BuildValue("(Nss)", result, what.c_str(), type != nullptr ? type->name() : "none");
  }
}

PyMethodDef methods[] = {
    {"handling", handling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition{
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "shared_runtime_neighbour",
    .m_doc = "Test-only C++ extension on the shared C++ runtime.",
    .m_size = -1,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_shared_runtime_neighbour() { return PyModule_Create(&definition); }
