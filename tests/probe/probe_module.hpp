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
  return PyModuleDef{
      .m_base = PyModuleDef_HEAD_INIT,
      .m_name = name,
      .m_doc = "Test-only probe of qelt's native runtime.",
      .m_size = 0,
      .m_methods = nullptr,
      .m_slots = nullptr,
      .m_traverse = nullptr,
      .m_clear = nullptr,
      .m_free = nullptr,
  };
}

}  // namespace qelt::probe
