// Probes of the per-call scope: what a call leaves on the thread, and the release of
// temporaries by nested scopes, after success, failure and faults alike.

#include "probe_module.hpp"

#include "boundary/api_call.hpp"
#include "boundary/call_scope.hpp"
#include "boundary/fault.hpp"

#include <array>

namespace qelt::probe {
namespace {

Result<Ref> thread_counts() {
  return checked(
      Py_BuildValue("(nn)", static_cast<Py_ssize_t>(lock_count()), static_cast<Py_ssize_t>(temporary_count())));
}

// scope_state() -> (lock count, temporary count) as seen inside an entry.
PyObject* scope_state(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return run_entry([] { return thread_counts(); });
}

// Registers a temporary reference to each item of the sequence, in order.
Status register_each(PyObject* objects) {
  Result<Ref> items = checked(PySequence_Fast(objects, "objects must be a sequence"));
  if (!items) {
    return std::unexpected(std::move(items.error()));
  }
  for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(items->get()); ++index) {
    register_temporary(Ref::borrow(PySequence_Fast_GET_ITEM(items->get(), index)));
  }
  return {};
}

// hold_temporaries(objects, callback) registers a temporary reference to each object, then
// calls callback() inside the same entry and returns what it returned.
PyObject* hold_temporaries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return run_entry([=]() -> Result<Ref> {
    if (nargs != 2) {
      return std::unexpected(PendingError::with_message(&PyExc_TypeError, "hold_temporaries(objects, callback)"));
    }
    if (Status registered = register_each(args[0]); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    return checked(PyObject_CallNoArgs(args[1]));
  });
}

// fault_holding(objects, callback) registers a temporary reference to each object, calls
// callback(), then faults.
PyObject* fault_holding(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return run_entry([=]() -> Result<Ref> {
    if (nargs != 2) {
      return std::unexpected(PendingError::with_message(&PyExc_TypeError, "fault_holding(objects, callback)"));
    }
    if (Status registered = register_each(args[0]); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    if (Result<Ref> called = checked(PyObject_CallNoArgs(args[1])); !called) {
      return called;
    }
    raise_fault(StaticText{"faulted while holding temporaries"});
  });
}

constexpr char scope_state_name[] = "scope_state";
constexpr char hold_temporaries_name[] = "hold_temporaries";
constexpr char fault_holding_name[] = "fault_holding";

const std::array probes{
    MethodRecord{scope_state_name, entry_of(&scope_state), METH_FASTCALL | METH_KEYWORDS, ""},
    MethodRecord{hold_temporaries_name, entry_of(&hold_temporaries), METH_FASTCALL | METH_KEYWORDS, ""},
    MethodRecord{fault_holding_name, entry_of(&fault_holding), METH_FASTCALL | METH_KEYWORDS, ""},
};

ModuleRecord record{.definition = probe_definition("qelt_probe_scope"), .initialiser = add_probes<probes>};

}  // namespace
}  // namespace qelt::probe

PyMODINIT_FUNC PyInit_qelt_probe_scope() { return qelt::probe::init_probe(qelt::probe::record); }
