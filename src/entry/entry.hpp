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

// How native code fails: four channels, and which layer may use each. The layers, from the
// interpreter down: the entry (this header, and the tiers of call_path.hpp); the
// runtime's operations (binding, conversion refusals, module setup, error factories); and the
// leaves that call the interpreter's API directly (read_utf8, convert_u64, new_decimal_str and
// a function's body).
//
// 1. A failure as a value: Result<T>, or Status for an operation that returns nothing, whose
//    error is a PendingError. The channel of every failure a caller may see: a refusal, or an
//    exception that Python code raised. The operations return it and pass it upward unchanged
//    (propagate); only the entry raises it in the interpreter for the caller to see, once, as it
//    settles its outcome just before it returns null (run_trapped). Inside a call an error is
//    raised only to be consumed at once by the interpreter call that reads it from there:
//    display_text raises the error of a failed str() for PyErr_WriteUnraisable, which takes it.
// 2. An internal fault (InternalFault, raised by raise_fault): a state native code cannot go
//    on from. Any layer may raise one; only the entry's fault trap catches it, and turns it
//    into the NativeFault error of channel 1 (fault_to_error). No other C++ exception is
//    thrown on purpose. The one that may be thrown all the same is std::bad_alloc, when C++
//    memory runs out (a std::string of a message or a fault, a described error's constructor,
//    the thread's temporary list): foreign to the traps, it ends the process with a report,
//    there or at the abort guard.
// 3. The unwinding that ends a thread (ThreadExit, thread_exit.hpp), started by the interpreter
//    inside a call that runs Python code. No layer stops it: every catch clause lets it pass,
//    and every frame that holds an owner across such a call abandons the owner first.
// 4. False or null with the interpreter's error pending: the interpreter's own convention,
//    used by the leaves alone, where a Result would cost the commonest call. It stays within the
//    one step that called the leaf, where nothing else runs Python code or touches the error
//    indicator, until that step turns it into a Result with PendingError::fetch, checked or
//    str_utf8 (fault_translation.hpp), or, where the interpreter was not expected to fail, into
//    a fault (must_succeed, api_call_failed). Mostly the step is the leaf's caller; a typed
//    argument's conversion is a step of a few frames: convert_u64 leaves the error of an
//    __index__ pending as its outcome `raised`, which the composed call hands straight to the
//    refusal of that argument (u64_refusal), where it is fetched.
//
// A noexcept function neither faults nor calls Python code, so it cannot meet the thread's end
// either, and reports a failure through channel 4 at most. Releasing a reference is the one
// thing it may do that runs Python code (a __del__): thread_exit.hpp says what that costs.
//
// The entry is the one door between the interpreter and native code (open_call_scope): it
// opens the call scope under the abort guard and hands on the proof that it is open
// (OpenScope, by reference), which registering a temporary, raising a described error and
// settling an outcome (run_trapped) each take, so none of them compiles outside a scope. A
// fault while an outcome is settled (raising runs a described error's constructor) is outside
// the fault trap: the abort guard ends the process.

namespace qelt {

namespace detail {

// The fault trap, the one catch chain of every entry: the work's outcome, or on_fault's for an
// internal fault it caught. The unwinding that ends a thread passes; any other exception ends
// the process.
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

// A caught fault's error, raised. Out of line, so that the error takes no room in the frame of
// the entry that caught it.
[[gnu::cold, gnu::noinline]] inline void raise_caught_fault(const OpenScope& scope, InternalFault& fault) {
  fault_to_error(std::move(fault).take_payload()).raise(scope);
}

template <class Outcome>
concept SettledOutcome = std::same_as<Outcome, Result<Ref>> || std::same_as<Outcome, Status> ||
                         std::same_as<Outcome, Ref> || std::same_as<Outcome, PendingError>;

// The door: the only code that opens a call scope (the constructors of CallScope and OpenScope
// are its own).
struct EntryDoor {
  template <class Body>
  [[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT static std::invoke_result_t<Body&&, const OpenScope&> open_call_scope(
      Body&& body) {
    std::invoke_result_t<Body&&, const OpenScope&> result{};
    // The abort guard: opening the scope and settling the outcome are outside the fault trap,
    // and a fault there must end the process rather than unwind into the interpreter.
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

// Runs body(scope) in a call scope of its own, under the abort guard, and returns what it
// returns: what the entry returns, every outcome settled by the body itself (run_trapped).
// Nothing unwinds past this frame but the interpreter ending the thread (thread_exit.hpp),
// which leaves the call's temporaries unreleased.
template <class Body>
[[gnu::always_inline]] inline std::invoke_result_t<Body&&, const OpenScope&> open_call_scope(Body&& body) {
  return detail::EntryDoor::open_call_scope(std::forward<Body>(body));
}

// The outcome of the work, run in the fault trap, as the interpreter receives it: the new
// reference of a Result<Ref> (for a Status, true), or null (false) once the failure is raised.
// A fault is raised as its NativeFault error. So that no outcome is held in this frame, work
// that can fail only by faulting yields a Ref, whose fault is raised from the handler, and work
// that can only fail (a refusal) yields its PendingError, which is raised; both then settle as
// a Result<Ref> would.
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

// An entry whose work, given the open scope, yields its Result: the work's new reference, or
// null with exactly one exception set.
template <class Work>
  requires std::same_as<std::invoke_result_t<Work&, const OpenScope&>, Result<Ref>>
[[gnu::always_inline]] inline PyObject* run_trapped_in_call_scope(Work&& work) {
  return open_call_scope([&] [[gnu::always_inline]] (const OpenScope& scope) {
    auto scoped = [&] [[gnu::always_inline]] { return work(scope); };
    return run_trapped(scope, scoped);
  });
}

}  // namespace qelt
