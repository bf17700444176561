#pragma once

#include "errors/pending_error.hpp"
#include "process/process_cell.hpp"
#include "python/ref.hpp"
#include "scope/call_scope.hpp"

#include <atomic>
#include <cstdint>

namespace qelt {

// The definition of a module with single-phase initialisation: no slots, no per-module state,
// and no functions listed, since the initialiser creates them.
constexpr PyModuleDef single_phase_definition(const char* name, const char* doc) noexcept {
  return PyModuleDef{
      .m_base = PyModuleDef_HEAD_INIT,
      .m_name = name,
      .m_doc = doc,
      .m_size = 0,
      .m_methods = nullptr,
      .m_slots = nullptr,
      .m_traverse = nullptr,
      .m_clear = nullptr,
      .m_free = nullptr,
  };
}

// Runs on a newly created module (borrowed) to fill it.
using ModuleInitialiser = Status (*)(const OpenScope& scope, PyObject* module);

// A single-phase extension module: its definition, its initialiser, the interpreter that owns
// it and the module object, which is made once and then handed out for the life of the process.
struct ModuleRecord {
  PyModuleDef definition;
  ModuleInitialiser initialiser;
  std::atomic<std::int64_t> owner{-1};  // the ID of the owning interpreter; -1: unclaimed
  ProcessCell cached = {};
};

// A new reference to the record's module, made on the first call from the owning interpreter.
// Any other interpreter is refused: the module's state is not per interpreter.
[[nodiscard]] Result<Ref> acquire_module(const OpenScope& scope, ModuleRecord& record);

}  // namespace qelt
