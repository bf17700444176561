// Probes of the per-call scope: what a call leaves on the thread, and the release of
// temporaries by nested scopes, after success, failure and faults alike.

#include "probe.hpp"

#include "fault/fault.hpp"
#include "python/api_call.hpp"
#include "scope/call_scope.hpp"
#include "text/ascii_str.hpp"

#include <pthread.h>

#include <array>
#include <memory>
#include <string_view>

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

// The proof of the scope of the last call of keep_scope_proof, kept past that scope's close.
const OpenScope* kept_proof = nullptr;

// keep_scope_proof() keeps a reference to the proof of its own call's scope.
Result<Ref> keep_scope_proof(const OpenScope& scope, Arguments /*args*/) {
  kept_proof = std::addressof(scope);
  return Ref::borrow(Py_None);
}

// use_kept_proof(operation, before=None) calls before() when given, then does with the proof
// that keep_scope_proof kept what the operation names: "register" a temporary, "raise" an
// error, or "settle" an outcome. In a build with debug checks each ends the process, naming the
// operation.
Result<Ref> use_kept_proof(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> operation = str_utf8(args[0]);
  if (!operation) {
    return propagate(operation);
  }
  if (args.size() > 1) {
    if (Result<Ref> called = checked(PyObject_CallNoArgs(args[1])); !called) {
      return called;
    }
  }
  if (kept_proof == nullptr) {
    return std::unexpected(value_error("keep_scope_proof was not called"));
  }
  const OpenScope& kept = *kept_proof;
  if (*operation == "register") {
    static_cast<void>(register_temporary(kept, Ref::borrow(Py_None)));
  } else if (*operation == "raise") {
    PendingError::with_message(&PyExc_ValueError, ascii_str("raised with a kept proof")).raise(kept);
  } else if (*operation == "settle") {
    auto work = [] { return Result<Ref>(Ref::borrow(Py_None)); };
    const Ref settled = Ref::steal(run_trapped(kept, work));
  } else {
    return std::unexpected(unknown("no operation", *operation));
  }
  return Ref::borrow(Py_None);
}

// Calls the callable that a thread left to its key's destructor, with the interpreter lock
// taken afresh: the thread's own Python state is gone by then, as it is for the destructor of
// any other library that calls into Python when a thread ends.
void call_at_exit(void* callable) noexcept {
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* result = PyObject_CallNoArgs(static_cast<PyObject*>(callable));
  if (result == nullptr) {
    PyErr_WriteUnraisable(static_cast<PyObject*>(callable));
  }
  Py_XDECREF(result);
  Py_DECREF(static_cast<PyObject*>(callable));
  PyGILState_Release(state);
}

// call_at_thread_exit(callable) has callable() called when this thread ends, by the destructor
// of a thread-specific key made now: after the keys made before it, which the runtime's own
// is once this thread or another has registered a temporary.
Result<Ref> call_at_thread_exit(const OpenScope& /*scope*/, Arguments args) {
  pthread_key_t key{};
  if (pthread_key_create(&key, call_at_exit) != 0) {
    return std::unexpected(value_error("no thread-specific key is left"));
  }
  if (pthread_setspecific(key, Py_NewRef(args[0])) != 0) {
    Py_DECREF(args[0]);
    return std::unexpected(value_error("the key's value could not be set"));
  }
  return Ref::borrow(Py_None);
}

// debug_checks() -> whether the runtime was built with QELT_DEBUG_CHECKS.
Result<Ref> debug_checks(const OpenScope& /*scope*/, Arguments /*args*/) {
  return Ref::borrow(QELT_DEBUG_CHECKS ? Py_True : Py_False);
}

}  // namespace

Status add_scope_probes(const OpenScope& scope, PyObject* module) {
  const std::array probes{
      probe_method<scope_state, 0>("scope_state"),
      probe_method<hold_temporaries, 2>("hold_temporaries"),
      probe_method<fault_holding, 2>("fault_holding"),
      probe_method<keep_scope_proof, 0>("keep_scope_proof"),
      probe_method<use_kept_proof, 1, 2>("use_kept_proof"),
      probe_method<debug_checks, 0>("debug_checks"),
      probe_method<call_at_thread_exit, 1>("call_at_thread_exit"),
  };
  return add_module_functions(scope, module, probes);
}

}  // namespace qelt::probe
