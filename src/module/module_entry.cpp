// The module's entry, PyInit_qelt, and its record.
#include "binding/function_object.hpp"
#include "binding/module_record.hpp"
#include "entry/entry.hpp"
#include "module/functions.hpp"

namespace qelt {
namespace {

// The functions are not listed in the module definition: the initialiser creates each one
// itself and lists it in __all__.
Status populate_module(const OpenScope& scope, PyObject* module) {
  return add_module_functions(scope, module, ModuleFunctions::records);
}

ModuleRecord qelt_module{
    .definition = single_phase_definition("qelt", "A Python module implemented in native C++ code."),
    .initialiser = populate_module,
};

}  // namespace
}  // namespace qelt

PyMODINIT_FUNC PyInit_qelt() {
  return qelt::run_trapped_in_call_scope(
      [](const qelt::OpenScope& scope) { return qelt::acquire_module(scope, qelt::qelt_module); });
}
