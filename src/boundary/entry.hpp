#pragma once

#include "boundary/call_scope.hpp"
#include "boundary/fault.hpp"
#include "boundary/native_fault.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/ref.hpp"
#include "boundary/thread_exit.hpp"

#include <concepts>
#include <type_traits>

namespace qelt {

// The fault trap: the work's outcome, with an internal fault turned into its NativeFault error.
// The work yields a Result, or the error itself where it can only fail.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&>, Result<Ref>> ||
           std::same_as<std::invoke_result_t<Work&>, Status> || std::same_as<std::invoke_result_t<Work&>, PendingError>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline std::invoke_result_t<Work&> run_trapped(Work& work) {
  try {
    return work();
  } catch (InternalFault& fault) {
    if constexpr (std::same_as<std::invoke_result_t<Work&>, PendingError>) {
      return fault_to_error(std::move(fault).take_payload());
    } else if constexpr (std::same_as<std::invoke_result_t<Work&>, Status>) {
      return std::unexpected(fault_to_error(std::move(fault).take_payload()));
    } else {
      return fault_outcome(fault);
    }
  } catch (ThreadExit&) {
    throw;
  } catch (...) {
    fail_on_foreign_exception();
  }
}

// The work's outcome settled for the interpreter: its new reference (for a Status, true), or
// null (false) once its failure is raised. The raising is outside the trap: a fault there must
// end the process.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&>, Result<Ref>> || std::same_as<std::invoke_result_t<Work&>, Status>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline auto settle_trapped(Work& work) {
  constexpr bool status = std::same_as<std::invoke_result_t<Work&>, Status>;
  using Settled = std::conditional_t<status, bool, PyObject*>;
  std::invoke_result_t<Work&> outcome = run_trapped(work);
  if (outcome) [[likely]] {
    if constexpr (status) {
      return Settled{true};
    } else {
      return outcome->release();
    }
  }
  // Python code may run while a failure is raised (a described error's constructor).
  std::move(outcome.error()).raise();
  return Settled{};
}

// The error of a fault that a trap caught, raised in the interpreter. Out of line, so that
// its outcome takes no room in the frame of the entry that caught it.
[[gnu::cold, gnu::noinline]] inline PyObject* raise_fault_outcome(InternalFault& fault) {
  std::move(fault_outcome(fault).error()).raise();
  return nullptr;
}

// For work that yields the error of a call that failed: the error raised, and null.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&>, PendingError>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline PyObject* settle_trapped(Work& work) {
  // Python code may run while the error is raised (a described error's constructor).
  run_trapped(work).raise();
  return nullptr;
}

// For work that can fail only by faulting: its new reference, or null once the fault is
// raised, with no outcome held in this frame. The fault is raised from its handler, which is
// outside the trap all the same: a fault while raising ends the process.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&>, Ref>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline PyObject* settle_trapped(Work& work) {
  try {
    return work().release();
  } catch (InternalFault& fault) {
    return raise_fault_outcome(fault);
  } catch (ThreadExit&) {
    throw;
  } catch (...) {
    fail_on_foreign_exception();
  }
}

// The call scope and abort guard of an entry around body, which returns what the entry
// returns and settles every outcome itself (settle_trapped): nothing unwinds past this frame
// but the interpreter ending the thread (thread_exit.hpp), which leaves the call's temporaries
// unreleased.
template <class Body>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline std::invoke_result_t<Body&&> run_in_scope(Body&& body) {
  std::invoke_result_t<Body&&> result{};
  // The abort guard: opening the scope and settling the outcome are outside the trap, and a
  // fault there must end the process rather than unwind into the interpreter.
  try {
    CallScope scope;
    // Python code runs in the body.
    result = abandon_on_thread_exit(std::forward<Body>(body), scope);
  } catch (ThreadExit&) {
    throw;
  } catch (...) {
    fail_at_boundary();
  }
  return result;
}

// Every call from the interpreter into native code runs through here: the work runs inside a
// call scope and the fault trap, and a failure is raised in the interpreter. Returns a new
// reference, or null with exactly one exception set.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&>, Result<Ref>>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline PyObject* run_entry(Work&& work) {
  return run_in_scope([&] [[gnu::always_inline]] { return settle_trapped(work); });
}

}  // namespace qelt
