#include "boundary/module_record.hpp"

#include "boundary/api_call.hpp"
#include "boundary/errors.hpp"
#include "boundary/fault_translation.hpp"

#include <string>

namespace qelt {
namespace {

// The C API version of CPython 3.12, which 3.13 keeps, and which this module is built against.
constexpr int api_version = 1013;
static_assert(api_version == PYTHON_API_VERSION);

}  // namespace

Result<Ref> acquire_module(OpenScope scope, ModuleRecord& record) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) {
    return std::unexpected(PendingError::fetch());
  }
  std::int64_t owner = -1;
  if (!record.owner.compare_exchange_strong(owner, interpreter, std::memory_order_seq_cst) && owner != interpreter) {
    return std::unexpected(import_error(std::string("module ") + record.definition.m_name +
                                        " does not yet support subinterpreters: it is in use in another interpreter"));
  }
  if (record.cached == nullptr) {
    Result<Ref> created = checked(PyModule_Create2(&record.definition, api_version));
    if (!created) {
      return created;
    }
    Ref module = std::move(*created);
    if (Status populated = record.initialiser(scope, module.get()); !populated) {
      return propagate(populated);
    }
    // The initialiser may have run code that imported the module first; the stored one wins.
    if (record.cached == nullptr) {
      record.cached = module.release();
    }
  }
  return Ref::borrow(record.cached);
}

}  // namespace qelt
