#pragma once

#include "errors/pending_error.hpp"
#include "fault/fault.hpp"
#include "python/ref.hpp"

#include <string_view>

// Where one failure channel becomes another (the channels are listed in entry.hpp): an
// internal fault becomes the NativeFault error an entry raises. The other way, an exception
// pending in the interpreter becomes a PendingError, or, when it is a NativeFault, the fault it
// stands for, resumed: PendingError::take and ::fetch (pending_error.hpp).

namespace qelt {

// Fault to exception: the NativeFault error a caught fault becomes.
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

// The UTF-8 text of a str (or an instance of a subclass), borrowed from the object: the
// conversion error when it is no str, the interpreter's error when it has no UTF-8 text.
[[nodiscard]] Result<std::string_view> str_utf8(PyObject* object);

}  // namespace qelt
