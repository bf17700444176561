// OpenScope, the proof that a call scope is open on this thread.
#pragma once

#include <cstdint>

// With QELT_DEBUG_CHECKS (CMake's option of that name) the runtime checks its own use where that
// costs a call, and aborts on misuse. Developers' and CI's builds have it; a user's build does not.
#ifndef QELT_DEBUG_CHECKS
#define QELT_DEBUG_CHECKS 0
#endif

namespace qelt {

namespace detail {
// The one place that opens a call scope (entry.hpp).
struct EntryDoor;

#if QELT_DEBUG_CHECKS
// Aborts, naming the operation, unless the scope of the serial is the innermost one open on
// this thread (call_scope.cpp).
void check_scope_open(std::uint64_t serial, const char* operation) noexcept;
#endif
}  // namespace detail

// The proof that a call scope is open on this thread.
//
// Only the entry's door makes one, beside the scope it opens. It hands the proof by reference
// to the code that runs inside. Registering a temporary, raising a described error and settling
// an entry's outcome each take the proof, so none of them compiles where no scope is open.
//
// The proof cannot be copied, moved or have its address taken with &. So it cannot be kept in
// an optional, a member, a lambda's copy or a static pointer: nothing outlives the call it was
// handed to. A reference costs nothing once the door is inlined.
//
// std::addressof still gives its address; that is left for the tests that keep a proof on
// purpose. With QELT_DEBUG_CHECKS a kept proof carries the serial of its scope, and each use
// checks that this scope is still the innermost one: a use in an enclosing or deeper call aborts.
// A later call at the same depth may have its own proof at the same place; its use then passes.
class OpenScope {
 public:
  OpenScope(const OpenScope&) = delete;
  OpenScope& operator=(const OpenScope&) = delete;
  // A pointer kept in a static or a member would outlive the scope.
  const OpenScope* operator&() const = delete;
#if QELT_DEBUG_CHECKS
  // A reference kept past the proof reads a serial that no scope has, until the storage is reused.
  ~OpenScope() { *static_cast<volatile std::uint64_t*>(&serial_) = closed; }
#else
  ~OpenScope() = default;
#endif

  // The proof to hand to a function called out of line or through a pointer. Without checks it
  // is the one constant proof of every entry. The callee then never reads its parameter, and
  // the optimiser drops it from every call.
  [[nodiscard, gnu::always_inline]] static const OpenScope& passed_on(const OpenScope& scope) noexcept {
#if QELT_DEBUG_CHECKS
    // No proof is a temporary: only the door makes one, and it outlives what it is handed to.
    return scope;  // NOLINT(bugprone-return-const-ref-from-parameter)
#else
    static_cast<void>(scope);
    return unchecked_proof;
#endif
  }

  // With QELT_DEBUG_CHECKS: aborts, naming the operation, unless the scope is still open and the
  // innermost on this thread. Without: does nothing.
  void check_open([[maybe_unused]] const char* operation) const noexcept {
#if QELT_DEBUG_CHECKS
    detail::check_scope_open(serial_, operation);
#endif
  }

 private:
  friend struct detail::EntryDoor;

#if QELT_DEBUG_CHECKS
  static constexpr std::uint64_t closed = ~std::uint64_t{0};
  explicit OpenScope(std::uint64_t serial) noexcept : serial_(serial) {}
  std::uint64_t serial_;
#else
  constexpr OpenScope() = default;
  // Without checks every entry hands on this one proof. Its address is the same in every call,
  // so link-time optimisation propagates it and drops it as unread.
  static const OpenScope unchecked_proof;
#endif
};

#if !QELT_DEBUG_CHECKS
inline constexpr OpenScope OpenScope::unchecked_proof{};
#endif

}  // namespace qelt
