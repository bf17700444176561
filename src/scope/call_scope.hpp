// CallScope, the per-call scope that releases a call's temporaries, and values borrowed from it.
#pragma once

#include "python/ref.hpp"
#include "scope/open_scope.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

// Marks a parameter, or a member function's object, whose lifetime bounds the result's. Only
// clang checks it (a view kept past the temporary it points into is then an error); other
// compilers see nothing.
#if defined(__has_cpp_attribute) && __has_cpp_attribute(clang::lifetimebound)
#define QELT_LIFETIMEBOUND [[clang::lifetimebound]]
#else
#define QELT_LIFETIMEBOUND
#endif

namespace qelt {

// A value borrowed from the innermost call scope that was open when it was made. It is valid
// until that scope closes, and not after. Only three things make one: registering a reference
// with the scope (register_temporary), deriving from such a value what it keeps alive (derive:
// the text of a registered str), and a value that lasts longer anyway (lasting). A function
// that returns one thus says that its result dies with the caller's scope, and each use reads
// in_scope(). It is never assigned: it is bound where it is made.
template <class T>
class ScopeBorrowed {
 public:
  // A value that outlives every scope (a static, or one that this value owns), returned where
  // values borrowed from the scope are returned otherwise.
  [[nodiscard]] static ScopeBorrowed lasting(T value) noexcept(std::is_nothrow_move_constructible_v<T>) {
    return ScopeBorrowed(std::move(value));
  }

  ScopeBorrowed(const ScopeBorrowed&) = default;
  ScopeBorrowed(ScopeBorrowed&&) noexcept = default;
  ScopeBorrowed& operator=(const ScopeBorrowed&) = delete;
  ScopeBorrowed& operator=(ScopeBorrowed&&) = delete;
  ~ScopeBorrowed() = default;

  // The value, for use while the scope that holds it is open.
  [[nodiscard]] const T& in_scope() const noexcept QELT_LIFETIMEBOUND { return value_; }

  // What make(value) returns, which this value keeps alive (a view into a registered str), as
  // a value borrowed from the same scope. Made in place.
  template <class Make>
  [[nodiscard]] ScopeBorrowed<std::invoke_result_t<Make&, const T&>> derive(Make make) const {
    using Derived = ScopeBorrowed<std::invoke_result_t<Make&, const T&>>;
    return Derived(typename Derived::DerivedTag{}, make, value_);
  }

 private:
  template <class>
  friend class ScopeBorrowed;
  friend ScopeBorrowed<PyObject*> register_temporary(const OpenScope& scope, Ref object);

  struct DerivedTag {};

  explicit ScopeBorrowed(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}
  template <class Make, class Source>
  ScopeBorrowed(DerivedTag /*tag*/, Make& make, const Source& source) : value_(std::invoke(make, source)) {}

  T value_;
};

namespace detail {

// The per-thread state that every call reads and writes, inlined into each entry. It is
// trivially destructible, so reaching it costs no initialisation check. The temporaries
// themselves live in storage of the runtime's own (call_scope.cpp), freed when the thread
// exits.
struct ThreadState {
  std::intptr_t lock_count = 0;
  std::size_t temporary_count = 0;  // the length of the thread's temporary list
#if QELT_DEBUG_CHECKS
  std::uint64_t innermost_scope = 0;  // the serial of the innermost open scope; 0: none
  std::uint64_t scopes_opened = 0;    // the serial of the last scope opened
#endif
};

inline thread_local constinit ThreadState thread_state;

[[noreturn, gnu::cold, gnu::noinline]] void refuse_prohibited_access(std::intptr_t count);
[[gnu::cold]] void release_temporaries(std::size_t mark);

}  // namespace detail

// One per entry call. It marks the thread as holding the interpreter lock. When it closes, it
// releases the temporary references registered while it was the innermost open scope. Only an
// entry opens one, under its abort guard (entry.hpp).
class CallScope {
 public:
  // Releasing a temporary can run Python code (a __del__), inside which the interpreter may
  // end the thread (thread_exit.hpp): that unwinding leaves the rest unreleased and goes on.
  ~CallScope() noexcept(false) {
    detail::ThreadState& state = detail::thread_state;
    if (state.temporary_count > mark_) [[unlikely]] {
      detail::release_temporaries(mark_);
    }
    --state.lock_count;
#if QELT_DEBUG_CHECKS
    state.innermost_scope = enclosing_;
#endif
  }

  // For a thread the interpreter is ending (thread_exit.hpp): closing then releases nothing,
  // and the references registered in the scope stay in the thread's list, whose storage is
  // freed at thread exit without releasing them.
  void abandon() noexcept { mark_ = detail::thread_state.temporary_count; }

  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  friend struct detail::EntryDoor;

  CallScope() {
    detail::ThreadState& state = detail::thread_state;
    if (state.lock_count < 0) [[unlikely]] {
      detail::refuse_prohibited_access(state.lock_count);
    }
    ++state.lock_count;
    mark_ = state.temporary_count;
#if QELT_DEBUG_CHECKS
    enclosing_ = state.innermost_scope;
    serial_ = state.innermost_scope = ++state.scopes_opened;
#endif
  }

  std::size_t mark_;
#if QELT_DEBUG_CHECKS
  std::uint64_t serial_;     // this scope's, which the proof handed out with it carries
  std::uint64_t enclosing_;  // the scope that is the innermost again once this one closes
#endif
};

// Hands the reference to the thread's temporary list, where it lives until the innermost open
// scope closes, and returns the object borrowed from there.
ScopeBorrowed<PyObject*> register_temporary(const OpenScope& scope, Ref object);

// The number of scopes open on this thread. Negative while access to the interpreter is
// prohibited (-1: a garbage-collector traversal is running); opening a scope then faults.
[[nodiscard]] inline std::intptr_t lock_count() noexcept { return detail::thread_state.lock_count; }
inline void set_lock_count(std::intptr_t count) noexcept { detail::thread_state.lock_count = count; }

// How many temporary references this thread holds.
[[nodiscard]] inline std::size_t temporary_count() noexcept { return detail::thread_state.temporary_count; }

}  // namespace qelt
