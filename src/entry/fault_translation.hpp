// Where a fault becomes a Python error, and an interpreter call's failure a Result.
#pragma once

#include "errors/pending_error.hpp"
#include "fault/fault.hpp"
#include "python/ref.hpp"

#include <string_view>

// entry.hpp lists the ways native code fails; here one becomes another. An internal fault
// becomes the NativeFault error that an entry raises. The other way round, PendingError::take
// and ::fetch (pending_error.hpp) turn an exception pending in the interpreter into a
// PendingError, or, for a NativeFault, resume the fault it stands for.

namespace qelt {

// The NativeFault error that a caught fault becomes.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError fault_to_error(FaultPayload&& payload);

// The new reference an interpreter call returned, or the error it reported by returning null.
[[nodiscard]] inline Result<Ref> checked(PyObject* new_reference) {
  if (new_reference == nullptr) [[unlikely]] {
    return std::unexpected(PendingError::fetch());
  }
  return Ref::steal(new_reference);
}

// The outcome of an interpreter call that reports failure by returning -1.
[[nodiscard]] inline Status checked(int status) {
  if (status == -1) [[unlikely]] {
    return std::unexpected(PendingError::fetch());
  }
  return {};
}

// The UTF-8 text of a str or str subclass, borrowed from the object. Fails with the
// conversion error for any other object, and with the interpreter's error for a str that has
// no UTF-8 text.
[[nodiscard]] Result<std::string_view> str_utf8(PyObject* object);

}  // namespace qelt
