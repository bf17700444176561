#pragma once

// What every probe extension shares: its module record and init entry, built on the same
// runtime as qelt itself so that the probes also exercise the module machinery.

#include "boundary/entry.hpp"
#include "boundary/module_function.hpp"
#include "boundary/module_record.hpp"

#include <span>

namespace qelt::probe {

// Casts a fast-call function (with keywords) to the type a method record stores.
template <class Function>
PyCFunction entry_of(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr PyModuleDef probe_definition(const char* name) {
  return single_phase_definition(name, "Test-only probe of qelt's native runtime.");
}

// The initialiser of a probe extension that offers the functions of Methods.
template <const auto& Methods>
Status add_probes(PyObject* module) {
  return add_module_functions(module, Methods);
}

// The body of a probe extension's PyInit function.
inline PyObject* init_probe(ModuleRecord& record) {
  return run_entry([&record] { return acquire_module(record); });
}

}  // namespace qelt::probe
