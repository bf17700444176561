// The entry: the one door from the interpreter into native code, and its fault trap.
#pragma once

#include "entry/fault_translation.hpp"
#include "errors/pending_error.hpp"
#include "fault/fault.hpp"
#include "fault/thread_exit.hpp"
#include "python/ref.hpp"
#include "scope/call_scope.hpp"

#include <concepts>
#include <type_traits>
#include <utility>

// Native code fails in one of four ways. The layers, from the interpreter down, are the entry
// (this header and the tiers of call_path.hpp), the runtime's operations (binding, refusals,
// module setup, error factories), and the leaves that call the interpreter's API directly
// (read_utf8, convert_u64, new_decimal_str and a function's body).
//
// 1. A failure as a value: Result<T>, or Status when there is no value, whose error is a
//    PendingError. Every failure a caller may see travels this way: a refusal, or an exception
//    that Python code raised. Operations pass it upward unchanged. Only the entry raises it in
//    the interpreter, once, just before it returns null (run_trapped). The one other raise is
//    in display_text, for PyErr_WriteUnraisable, which takes the error at once.
// 2. An internal fault (InternalFault, from raise_fault): a state native code cannot go on
//    from. Any layer may raise one. Only the entry's fault trap catches it, and turns it into
//    a NativeFault error (fault_to_error). No other C++ exception is thrown on purpose. The one
//    that may come all the same is std::bad_alloc, when C++ memory runs out; the traps treat
//    it as foreign, and it ends the process with a report.
// 3. The unwinding that ends a thread (ThreadExit, thread_exit.hpp). The interpreter starts it
//    inside a call that runs Python code. Nothing stops it: every catch clause rethrows it, and
//    a frame that holds an owner across such a call gives the owner up first.
// 4. False or null with the interpreter's error pending: the interpreter's own convention. Only
//    the leaves use it, where a Result would slow the commonest call. It never leaves the step
//    that called the leaf: that step turns it into a Result (PendingError::fetch, checked,
//    str_utf8), or into a fault where the interpreter was not expected to fail (must_succeed,
//    api_call_failed). Usually the step is the leaf's caller. For a typed argument it spans a
//    few frames: convert_u64 leaves an __index__ error pending and says so (`raised`), and the
//    composed call hands it straight to u64_refusal, which fetches it.
//
// A noexcept function neither faults nor calls Python code, so the thread cannot end inside
// it; it reports a failure the fourth way at most. The exception is releasing a reference,
// which may run a __del__: thread_exit.hpp says what that costs.
//
// open_call_scope is the only way into native code. It opens the call scope under the abort
// guard and hands on a proof that the scope is open (OpenScope, by reference). Registering a
// temporary, raising a described error and settling an outcome (run_trapped) all take that
// proof, so none of them compiles outside a scope. Settling may run a described error's
// constructor, which lies outside the fault trap: a fault there hits the abort guard, which
// ends the process.

namespace qelt {

namespace detail {

// The fault trap, the one catch chain of every entry. It returns the work's outcome, or
// on_fault's for a caught internal fault. A thread's end passes through; any other exception
// ends the process.
template <class Work, class OnFault>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline std::invoke_result_t<Work&> trap_faults(Work& work,
                                                                                               OnFault on_fault) {
  try {
    return work();
  } catch (InternalFault& fault) {
    return on_fault(fault);
  } catch (ThreadExit&) {
    throw;
  } catch (...) {
    fail_on_foreign_exception();
  }
}

// Raises the error of a caught fault. Out of line, so that the error takes no room in the
// entry's frame.
[[gnu::cold, gnu::noinline]] inline void raise_caught_fault(const OpenScope& scope, InternalFault& fault) {
  fault_to_error(std::move(fault).take_payload()).raise(scope);
}

template <class Outcome>
concept SettledOutcome = std::same_as<Outcome, Result<Ref>> || std::same_as<Outcome, Status> ||
                         std::same_as<Outcome, Ref> || std::same_as<Outcome, PendingError>;

// The door: the only code that opens a call scope. The constructors of CallScope and
// OpenScope are private to it.
struct EntryDoor {
  template <class Body>
  [[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT static std::invoke_result_t<Body&&, const OpenScope&> open_call_scope(
      Body&& body) {
    std::invoke_result_t<Body&&, const OpenScope&> result{};
    // The abort guard. Opening the scope and settling the outcome lie outside the fault trap;
    // a fault there must end the process, not unwind into the interpreter.
    try {
      CallScope scope;
#if QELT_DEBUG_CHECKS
      const OpenScope open(scope.serial_);
#else
      const OpenScope& open = OpenScope::unchecked_proof;
#endif
      // Python code runs in the body.
      result = abandon_on_thread_exit([&] [[gnu::always_inline]] { return std::forward<Body>(body)(open); }, scope);
    } catch (ThreadExit&) {
      throw;
    } catch (...) {
      fail_at_boundary();
    }
    return result;
  }
};

}  // namespace detail

// Runs body(scope) in a call scope of its own, under the abort guard, and returns what body
// returns, which is what the entry returns: body settles every outcome itself (run_trapped).
// Only the end of the thread unwinds past this frame (thread_exit.hpp), and it leaves the
// call's temporaries unreleased.
template <class Body>
[[gnu::always_inline]] inline std::invoke_result_t<Body&&, const OpenScope&> open_call_scope(Body&& body) {
  return detail::EntryDoor::open_call_scope(std::forward<Body>(body));
}

// Runs the work in the fault trap and settles its outcome as the interpreter expects it: the
// new reference of a Result<Ref> (true for a Status), or null (false) once the failure is
// raised. A fault is raised as its NativeFault error. Two kinds of work hold no outcome in this
// frame: work that can fail only by faulting yields a Ref, and its fault is raised from the
// handler; work that can only fail (a refusal) yields its PendingError, which is raised. Both
// then settle as a Result<Ref> would.
template <class Work>
  requires detail::SettledOutcome<std::invoke_result_t<Work&>>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline auto run_trapped(const OpenScope& scope, Work& work) {
  scope.check_open("run_trapped");
  using Outcome = std::invoke_result_t<Work&>;
  const auto fault_error = [](InternalFault& fault) { return fault_to_error(std::move(fault).take_payload()); };
  if constexpr (std::same_as<Outcome, PendingError>) {
    detail::trap_faults(work, fault_error).raise(scope);
    return static_cast<PyObject*>(nullptr);
  } else if constexpr (std::same_as<Outcome, Ref>) {
    auto released = [&] [[gnu::always_inline]] { return work().release(); };
    return detail::trap_faults(released, [&](InternalFault& fault) -> PyObject* {
      detail::raise_caught_fault(scope, fault);
      return nullptr;
    });
  } else {
    using Settled = std::conditional_t<std::same_as<Outcome, Status>, bool, PyObject*>;
    Outcome outcome =
        detail::trap_faults(work, [&](InternalFault& fault) -> Outcome { return std::unexpected(fault_error(fault)); });
    if (outcome) [[likely]] {
      if constexpr (std::same_as<Outcome, Status>) {
        return Settled{true};
      } else {
        return outcome->release();
      }
    }
    // Python code may run while the failure is raised (a described error's constructor).
    std::move(outcome.error()).raise(scope);
    return Settled{};
  }
}

// An entry whose work takes the open scope and yields a Result<Ref>. It returns the new
// reference, or null with exactly one exception set.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&, const OpenScope&>, Result<Ref>>
[[gnu::always_inline]] inline PyObject* run_trapped_in_call_scope(Work&& work) {
  return open_call_scope([&] [[gnu::always_inline]] (const OpenScope& scope) {
    auto scoped = [&] [[gnu::always_inline]] { return work(scope); };
    return run_trapped(scope, scoped);
  });
}

}  // namespace qelt
