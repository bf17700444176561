#pragma once

#include "boundary/ref.hpp"

#include <cstddef>
#include <cstdint>

namespace qelt {

namespace detail {

// The per-thread state every call reads and writes, inlined into each entry. Trivially
// destructible, so reaching it costs no initialisation check; the temporaries themselves live
// in storage of the runtime's own (call_scope.cpp), which is freed when the thread exits.
struct ThreadState {
  std::intptr_t lock_count = 0;
  std::size_t temporary_count = 0;  // the length of the thread's temporary list
};

inline thread_local constinit ThreadState thread_state;

[[noreturn, gnu::cold]] void refuse_prohibited_access(std::intptr_t count);
[[gnu::cold]] void release_temporaries(std::size_t mark);

}  // namespace detail

// One per entry call: marks the thread as holding the interpreter lock, and releases the
// temporary references registered while it was the innermost open scope when it closes.
class CallScope {
 public:
  CallScope() {
    detail::ThreadState& state = detail::thread_state;
    if (state.lock_count < 0) [[unlikely]] {
      detail::refuse_prohibited_access(state.lock_count);
    }
    ++state.lock_count;
    mark_ = state.temporary_count;
  }

  // Releasing a temporary can run Python code (a __del__), inside which the interpreter may
  // end the thread (thread_exit.hpp): that unwinding leaves the rest unreleased and goes on.
  ~CallScope() noexcept(false) {
    detail::ThreadState& state = detail::thread_state;
    if (state.temporary_count > mark_) [[unlikely]] {
      detail::release_temporaries(mark_);
    }
    --state.lock_count;
  }

  // For a thread the interpreter is ending (thread_exit.hpp): closing then releases nothing,
  // and the references registered in the scope stay in the thread's list, whose storage is
  // freed at thread exit without releasing them.
  void abandon() noexcept { mark_ = detail::thread_state.temporary_count; }

  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::size_t mark_;
};

// Hands the reference to the thread's temporary list, where it lives until the innermost open
// scope closes, and returns the object borrowed from there.
PyObject* register_temporary(Ref object);

// The number of scopes open on this thread. Negative while access to the interpreter is
// prohibited (-1: a garbage-collector traversal is running); opening a scope then faults.
[[nodiscard]] inline std::intptr_t lock_count() noexcept { return detail::thread_state.lock_count; }
inline void set_lock_count(std::intptr_t count) noexcept { detail::thread_state.lock_count = count; }

// How many temporary references this thread holds.
[[nodiscard]] inline std::size_t temporary_count() noexcept { return detail::thread_state.temporary_count; }

}  // namespace qelt
