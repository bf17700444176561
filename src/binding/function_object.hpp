#pragma once

#include "errors/pending_error.hpp"
#include "scope/call_scope.hpp"

#include <span>
#include <string_view>

namespace qelt {

// The interpreter's fast-call entry with keywords (self, args, nargs, kwnames), the one
// convention of every function here.
using FastCallEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The static values of a built-in function. A text may end in its NUL terminator, which
// lets it be used in place; a NUL anywhere else is refused.
struct FunctionRecord {
  std::string_view name;
  FastCallEntry entry;
  std::string_view doc;
  // Fixes what the function keeps for the life of the process (its interned parameter names)
  // before its function object is made; may fault. None for a function that keeps nothing.
  void (*define)() = nullptr;
};

// A new function object bound to the module (borrowed).
[[nodiscard]] Result<ScopeBorrowed<PyObject*>> new_function_object(const OpenScope& scope, const FunctionRecord& record,
                                                                   PyObject* module);

// Sets the function as the module's attribute under its own __name__, after listing that name
// in the module's __all__.
[[nodiscard]] Status add_module_function(const OpenScope& scope, PyObject* module, PyObject* function);

// Creates and adds each function in order; the first failure ends it.
[[nodiscard]] Status add_module_functions(const OpenScope& scope, PyObject* module,
                                          std::span<const FunctionRecord> methods);

// The module's __all__, created empty when it has none.
[[nodiscard]] Result<ScopeBorrowed<PyObject*>> module_all_list(const OpenScope& scope, PyObject* module);

}  // namespace qelt
