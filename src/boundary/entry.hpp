#pragma once

#include "boundary/call_scope.hpp"
#include "boundary/fault.hpp"
#include "boundary/native_fault.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/ref.hpp"

#include <concepts>

namespace qelt {

// The fault trap: the work's outcome, with an internal fault turned into its NativeFault error.
template <class Work>
[[gnu::always_inline]] inline Result<Ref> run_trapped(Work& work) {
  try {
    return work();
  } catch (InternalFault& fault) {
    return fault_outcome(fault);
  } catch (...) {
    fail_on_foreign_exception();
  }
}

// Every call from the interpreter into native code runs through here: the work runs inside a
// call scope and the fault trap, a failure is raised in the interpreter, and nothing unwinds
// past this frame. Returns a new reference, or null with exactly one exception set.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&>, Result<Ref>>
[[gnu::always_inline]] inline PyObject* run_entry(Work&& work) noexcept {
  PyObject* result = nullptr;
  // The abort guard: opening the scope and settling the outcome are outside the trap, and a
  // fault there must end the process rather than unwind into the interpreter.
  try {
    const CallScope scope;
    Result<Ref> outcome = run_trapped(work);
    if (outcome) [[likely]] {
      result = outcome->release();
    } else {
      std::move(outcome.error()).raise();
    }
  } catch (...) {
    fail_at_boundary();
  }
  return result;
}

}  // namespace qelt
