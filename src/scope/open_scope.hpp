#pragma once

#include <cstdint>

// QELT_DEBUG_CHECKS (the developers' and CI's builds, CMake's QELT_DEBUG_CHECKS): the runtime
// checks its own use where that costs a call, and aborts on misuse. A user's build has none.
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

// The proof that a call scope is open on this thread (call_scope.hpp). Only the entry's door
// makes one, beside the scope it opens, and hands it by reference to what runs inside:
// registering a temporary, raising a described error and settling an entry's outcome each take
// one, so none of them compiles where no scope is open. It can be neither copied nor moved, so
// no copy outlives the call it was handed to: it cannot be kept in storage of its own (an
// optional, a member, a lambda's copy). A reference, which the door's inlining and link-time
// optimisation reduce to nothing where it is never read, is all that is handed on. A reference
// kept past the scope's close is caught in builds with QELT_DEBUG_CHECKS, where the proof
// carries the serial of its scope and each use checks that this scope is still the innermost:
// used in the call that enclosed its scope, or in one nested deeper, it aborts. (A later call at
// the same depth may hold its own proof where the kept reference points, and then the use is
// that call's.)
class OpenScope {
 public:
  OpenScope(const OpenScope&) = delete;
  OpenScope& operator=(const OpenScope&) = delete;
#if QELT_DEBUG_CHECKS
  // A reference kept past the proof reads a serial no scope has, until its storage is reused.
  ~OpenScope() { *static_cast<volatile std::uint64_t*>(&serial_) = closed; }
#else
  ~OpenScope() = default;
#endif

  // The proof as a function that is called out of line, or through a pointer, hands it on:
  // without checks, the one proof that every entry hands out, a constant, so that the
  // function's own parameter goes unread and the optimiser drops it from every call.
  [[nodiscard, gnu::always_inline]] static const OpenScope& passed_on(const OpenScope& scope) noexcept {
#if QELT_DEBUG_CHECKS
    // No proof is a temporary: only the door makes one, and it outlives what it is handed to.
    return scope;  // NOLINT(bugprone-return-const-ref-from-parameter)
#else
    static_cast<void>(scope);
    return unchecked_proof;
#endif
  }

  // In builds with QELT_DEBUG_CHECKS, aborts with a message naming the operation unless the
  // scope is still open and the innermost on this thread; nothing otherwise.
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
  // Without checks, every entry hands on this one proof: the same address in every call, which
  // link-time optimisation propagates into the functions that take it and drops as unread.
  static const OpenScope unchecked_proof;
#endif
};

#if !QELT_DEBUG_CHECKS
inline constexpr OpenScope OpenScope::unchecked_proof{};
#endif

}  // namespace qelt
