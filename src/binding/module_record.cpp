#include "binding/module_record.hpp"

#include "entry/fault_translation.hpp"
#include "errors/errors.hpp"
#include "python/api_call.hpp"

#include <string>

namespace qelt {
namespace {

// The C API version of CPython 3.12, which 3.13 keeps, and which this module is built against.
constexpr int api_version = 1013;
static_assert(api_version == PYTHON_API_VERSION);

}  // namespace

Result<Ref> acquire_module(const OpenScope& scope, ModuleRecord& record) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) {
    return std::unexpected(PendingError::fetch());
  }
  std::int64_t owner = -1;
  if (!record.owner.compare_exchange_strong(owner, interpreter, std::memory_order_seq_cst) && owner != interpreter) {
    return std::unexpected(
        import_error_composed(std::string("module ") + record.definition.m_name +
                              " does not yet support subinterpreters: it is in use in another interpreter"));
  }
  if (PyObject* module = record.cached.get()) {
    return Ref::borrow(module);
  }
  Result<Ref> created = checked(PyModule_Create2(&record.definition, api_version));
  if (!created) {
    return created;
  }
  Ref module = std::move(*created);
  // The initialiser may run code that imports the module first.
  if (Status populated = record.initialiser(scope, module.get()); !populated) {
    return propagate(populated);
  }
  return Ref::borrow(record.cached.fill(std::move(module)));
}

}  // namespace qelt
