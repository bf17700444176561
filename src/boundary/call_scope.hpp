#pragma once

#include "boundary/ref.hpp"

#include <cstddef>
#include <cstdint>

namespace qelt {

// One per entry call: marks the thread as holding the interpreter lock, and releases the
// temporary references registered while it was the innermost open scope when it closes.
class CallScope {
 public:
  CallScope() : mark_(open()) {}
  ~CallScope() { close(mark_); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  static std::size_t open();
  static void close(std::size_t mark) noexcept;

  std::size_t mark_;
};

// Hands the reference to the thread's temporary list, where it lives until the innermost open
// scope closes, and returns the object borrowed from there.
PyObject* register_temporary(Ref object);

// The number of scopes open on this thread. Negative while access to the interpreter is
// prohibited (-1: a garbage-collector traversal is running); opening a scope then faults.
[[nodiscard]] std::intptr_t lock_count() noexcept;
void set_lock_count(std::intptr_t count) noexcept;

// How many temporary references this thread holds.
[[nodiscard]] std::size_t temporary_count() noexcept;

}  // namespace qelt
