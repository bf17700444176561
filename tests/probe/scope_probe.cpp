// Probes of the per-call scope: what a call leaves on the thread, and the release of
// temporaries by nested scopes, after success, failure and faults alike.

#include "probe.hpp"

#include "fault/fault.hpp"
#include "python/api_call.hpp"
#include "scope/call_scope.hpp"

#include <array>

namespace qelt::probe {
namespace {

// scope_state() -> (lock count, temporary count) as seen inside an entry.
Result<Ref> scope_state(const OpenScope& /*scope*/, Arguments) {
  return checked(
      Py_BuildValue("(nn)", static_cast<Py_ssize_t>(lock_count()), static_cast<Py_ssize_t>(temporary_count())));
}

// Registers a temporary reference to each item of the sequence, in order.
Status register_each(const OpenScope& scope, PyObject* objects) {
  Result<Ref> items = checked(PySequence_Fast(objects, "objects must be a sequence"));
  if (!items) {
    return propagate(items);
  }
  for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(items->get()); ++index) {
    register_temporary(scope, Ref::borrow(PySequence_Fast_GET_ITEM(items->get(), index)));
  }
  return {};
}

// hold_temporaries(objects, callback) registers a temporary reference to each object, then
// calls callback() inside the same entry and returns what it returned.
Result<Ref> hold_temporaries(const OpenScope& scope, Arguments args) {
  if (Status registered = register_each(scope, args[0]); !registered) {
    return propagate(registered);
  }
  return checked(PyObject_CallNoArgs(args[1]));
}

// fault_holding(objects, callback) registers a temporary reference to each object, calls
// callback(), then faults.
Result<Ref> fault_holding(const OpenScope& scope, Arguments args) {
  if (Status registered = register_each(scope, args[0]); !registered) {
    return propagate(registered);
  }
  if (Result<Ref> called = checked(PyObject_CallNoArgs(args[1])); !called) {
    return called;
  }
  raise_fault(StaticText{"faulted while holding temporaries"});
}

}  // namespace

Status add_scope_probes(const OpenScope& scope, PyObject* module) {
  const std::array probes{
      probe_method<scope_state, 0>("scope_state"),
      probe_method<hold_temporaries, 2>("hold_temporaries"),
      probe_method<fault_holding, 2>("fault_holding"),
  };
  return add_module_functions(scope, module, probes);
}

}  // namespace qelt::probe
