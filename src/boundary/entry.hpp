#pragma once

#include "boundary/call_scope.hpp"
#include "boundary/fault.hpp"
#include "boundary/native_fault.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/ref.hpp"
#include "boundary/thread_exit.hpp"

#include <concepts>

namespace qelt {

// The fault trap: the work's outcome, with an internal fault turned into its NativeFault error.
template <class Work>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline Result<Ref> run_trapped(Work& work) {
  try {
    return work();
  } catch (InternalFault& fault) {
    return fault_outcome(fault);
  } catch (ThreadExit&) {
    throw;
  } catch (...) {
    fail_on_foreign_exception();
  }
}

// Every call from the interpreter into native code runs through here: the work runs inside a
// call scope and the fault trap, a failure is raised in the interpreter, and nothing unwinds
// past this frame but the interpreter ending the thread (thread_exit.hpp), which leaves the
// call's temporaries unreleased. Returns a new reference, or null with exactly one exception
// set.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&>, Result<Ref>>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline PyObject* run_entry(Work&& work) {
  PyObject* result = nullptr;
  // The abort guard: opening the scope and settling the outcome are outside the trap, and a
  // fault there must end the process rather than unwind into the interpreter.
  try {
    CallScope scope;
    // Python code runs in the work, and may run while a failure is raised (a described error's
    // constructor).
    Result<Ref> outcome = abandon_on_thread_exit([&] [[gnu::always_inline]] { return run_trapped(work); }, scope);
    if (outcome) [[likely]] {
      result = outcome->release();
    } else {
      abandon_on_thread_exit([&] { std::move(outcome.error()).raise(); }, scope);
    }
  } catch (ThreadExit&) {
    throw;
  } catch (...) {
    fail_at_boundary();
  }
  return result;
}

}  // namespace qelt
