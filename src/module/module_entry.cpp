#include "boundary/entry.hpp"
#include "boundary/module_function.hpp"
#include "boundary/module_record.hpp"
#include "module/sum_as_string.hpp"

#include <array>
#include <functional>

namespace qelt {
namespace {

// Listed here rather than in the module definition: the initialiser creates each function
// itself and lists it in __all__.
const std::array<std::reference_wrapper<const MethodRecord>, 1> module_methods{sum_as_string_method};

Status populate_module(PyObject* module) {
  for (const MethodRecord& method : module_methods) {
    Result<PyObject*> function = new_module_function(method, module);
    if (!function) {
      return std::unexpected(std::move(function.error()));
    }
    if (Status added = add_module_function(module, *function); !added) {
      return added;
    }
  }
  return {};
}

ModuleRecord qelt_module{
    .definition =
        {
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = "qelt",
            .m_doc = "A Python module implemented in native C++ code.",
            .m_size = 0,
            .m_methods = nullptr,
            .m_slots = nullptr,
            .m_traverse = nullptr,
            .m_clear = nullptr,
            .m_free = nullptr,
        },
    .initialiser = populate_module,
};

}  // namespace
}  // namespace qelt

PyMODINIT_FUNC PyInit_qelt() {
  return qelt::run_entry([] { return qelt::acquire_module(qelt::qelt_module); });
}
