// Checked calls into the interpreter, for calls treated as unable to fail.
#pragma once

#include "python/ref.hpp"

#include <source_location>

namespace qelt {

// For an interpreter call treated as unable to fail that failed all the same: prints the
// pending exception and raises the internal fault "Python API call failed".
[[noreturn, gnu::cold, gnu::noinline]] void api_call_failed(
    std::source_location where = std::source_location::current());

// The new reference an interpreter call treated as unable to fail returned.
[[nodiscard]] inline Ref must_succeed(PyObject* new_reference,
                                      std::source_location where = std::source_location::current()) {
  if (new_reference == nullptr) [[unlikely]] {
    api_call_failed(where);
  }
  return Ref::steal(new_reference);
}

// Discards whatever exception is pending, without looking at it.
inline void discard_pending_exception() noexcept {
  [[maybe_unused]] const Ref discarded = Ref::steal(PyErr_GetRaisedException());
}

}  // namespace qelt
