#pragma once

#include "boundary/pending_error.hpp"
#include "boundary/ref.hpp"

#include <string>
#include <utility>

namespace qelt {

// The errors that native code raises with a message of its own, one factory per exception
// type. Each is built only once the failure is certain, so out of line and cold; the type
// itself is read from the interpreter when the error is raised.

// For a message str made already, by a builder out of line or by the interpreter's own
// formatting: such an error allocates nothing of its own, and holds no more than the str and
// its type, so it is made in place.
[[nodiscard]] inline PendingError type_error(Ref message) noexcept {
  return PendingError::with_message(&PyExc_TypeError, std::move(message));
}
[[nodiscard]] inline PendingError overflow_error(Ref message) noexcept {
  return PendingError::with_message(&PyExc_OverflowError, std::move(message));
}

// For a message the str of which is made when the error is raised.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError type_error(std::string message);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError value_error(std::string message);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError import_error(std::string message);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError system_error(std::string message);

// The Python types an object may be required to be.
enum class RequiredType { str, list };

// The TypeError for an object that is not of the required type (or a subclass of it). Its
// message is composed only when the error is raised.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError conversion_error(PyObject* object, RequiredType required);

}  // namespace qelt
