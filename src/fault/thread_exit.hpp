// ThreadExit, the unwinding with which the interpreter ends a thread, and how owners let it pass.
#pragma once

#include <cxxabi.h>

#include <utility>

namespace qelt {

// The unwinding with which the interpreter ends a thread. While the interpreter finalises, it
// ends every other thread that asks for the interpreter lock back with pthread_exit (a daemon
// thread waking from a sleep inside an argument's __index__, say). pthread_exit unwinds the
// thread's stack through our frames as a forced unwind. That is no fault of native code:
// every catch clause that sees it rethrows it, and it passes through every entry.
//
// Nothing on its way may touch a Python object: the thread no longer holds the lock and never
// will again. The owners of references (Ref, PendingError, CallScope) release them when they
// are destroyed, and the unwinding destroys them. So a frame that keeps an owner alive across
// a call that can run Python code, and so give the lock up, makes that call through
// abandon_on_thread_exit. It abandons the owners, leaving their references unreleased, before
// the unwinding goes on. The process is ending, so nothing is lost. Only error paths and the
// entry itself need it, and its handler adds no instruction to a call that returns.
//
// A destructor cannot let the unwinding through. If a reference released in one runs a
// __del__ that gives the lock up while the interpreter finalises, the process ends in
// std::terminate. So a reference that may be the last to an object of the program's (an
// exception that Python code raised, what a __str__ or a __getattribute__ returned) is released
// where the unwinding can pass. Either the scope releases it, as a temporary (only ~CallScope
// is declared to let the unwinding through), or Ref::drop does, in a frame whose other owners
// are abandoned.
//
// A handler of ThreadExit binds its reference to no object, since the unwinding is no C++
// exception: the runtime hands the handler a null pointer, which it never reads. The
// undefined-behaviour sanitizer would report that binding, so each function with such a
// handler is exempt from those checks. The attribute is spelled the GNU way, which g++ and
// clang both take; clang knows no [[gnu::no_sanitize]].
#define QELT_HANDLES_THREAD_EXIT __attribute__((no_sanitize("null", "alignment")))

using ThreadExit = abi::__forced_unwind;

// Makes the call and returns what it returns. If the interpreter ends the thread inside it,
// abandons each owner (owner.abandon()) and lets the thread end.
template <class Call, class... Owners>
[[gnu::always_inline]] QELT_HANDLES_THREAD_EXIT inline decltype(auto) abandon_on_thread_exit(Call&& call,
                                                                                             Owners&... owners) {
  try {
    return std::forward<Call>(call)();
  } catch (ThreadExit&) {
    (owners.abandon(), ...);
    throw;
  }
}

}  // namespace qelt
