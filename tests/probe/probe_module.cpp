// The module inits of the probe extension. qelt_probe is made like qelt itself, from a module
// record whose initialiser adds each part's probes. qelt_probe_bare, a second module of the
// same library and so of the same runtime, is made with nothing of the runtime at all: no
// exception is taken while it is imported, so that a test can watch what first makes the
// runtime's NativeFault type.

#include "probe.hpp"

#include <array>

namespace qelt::probe {
namespace {

Status add_parts(const OpenScope& scope, PyObject* module) {
  for (const ModuleInitialiser add_part : {add_alloc_probes, add_binder_probes, add_boundary_probes, add_message_probes,
                                           add_module_probes, add_scope_probes, add_typed_probes}) {
    if (Status added = add_part(scope, module); !added) {
      return propagate(added);
    }
  }
  return {};
}

ModuleRecord record{.definition = probe_definition("qelt_probe"), .initialiser = add_parts};

std::array bare_methods{
    PyMethodDef{"take", entry_of(&entry<take, 1>), fast_call_flags, nullptr},
    PyMethodDef{"fault_with_text", entry_of(&entry<fault_with_text, 1>), fast_call_flags, nullptr},
    PyMethodDef{nullptr, nullptr, 0, nullptr},
};

PyModuleDef bare_definition{
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "qelt_probe_bare",
    .m_doc = "Test-only probe of qelt's native runtime, made without it.",
    .m_size = -1,
    .m_methods = bare_methods.data(),
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace qelt::probe

PyMODINIT_FUNC PyInit_qelt_probe() {
  return qelt::run_trapped_in_call_scope(
      [](const qelt::OpenScope& scope) { return qelt::acquire_module(scope, qelt::probe::record); });
}

PyMODINIT_FUNC PyInit_qelt_probe_bare() { return PyModule_Create(&qelt::probe::bare_definition); }
