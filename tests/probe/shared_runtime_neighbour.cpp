// A test-only extension on the shared C++ runtime, written as any C++ extension is, without
// qelt's runtime: qelt, which carries its own copy of the C++ runtime's language support, must
// work beside it, and it beside qelt, on every thread, and name an exception of this runtime's
// that is thrown through qelt's frames as the foreign one it is (test_coexistence.py).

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

// Thrower(): an object whose __index__ and __str__ throw std::runtime_error("x") out of the
// interpreter's call of the slot, as a careless extension's would, into whatever called it.
PyObject* throwing_index(PyObject* /*self*/) { throw_own("x"); }
PyObject* throwing_str(PyObject* /*self*/) { throw_own("x"); }

PyType_Slot thrower_slots[] = {
    {Py_nb_index, reinterpret_cast<void*>(throwing_index)},
    {Py_tp_str, reinterpret_cast<void*>(throwing_str)},
    {0, nullptr},
};

PyType_Spec thrower_spec{
    .name = "shared_runtime_neighbour.Thrower",
    .basicsize = sizeof(PyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = thrower_slots,
};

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

PyMODINIT_FUNC PyInit_shared_runtime_neighbour() {
  PyObject* module = PyModule_Create(&definition);
  if (module == nullptr) {
    return nullptr;
  }
  PyObject* thrower = PyType_FromSpec(&thrower_spec);
  if (thrower == nullptr || PyModule_AddObject(module, "Thrower", thrower) != 0) {
    Py_XDECREF(thrower);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
