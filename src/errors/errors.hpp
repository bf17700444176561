// The factories of the errors that native code raises with a message of its own.
#pragma once

#include "errors/pending_error.hpp"
#include "python/ref.hpp"
#include "text/ascii_str.hpp"

#include <string>
#include <utility>

namespace qelt {

// One factory per exception type. The type itself is read from the interpreter only when the
// error is raised. A factory that builds something runs only once the failure is certain, so
// it is out of line and cold, like every builder of an error. A message comes in one of three
// forms, and only the third asks C++ for memory. A refusal must not, so it cannot take that
// form by accident.

// For a message str made already, by a builder of its own or by the interpreter's formatting.
// The error holds the str and where its type is read from, and allocates nothing, so it is
// made in place. Out of line, it would add a call and a reference's release to each refusal.
[[nodiscard]] inline PendingError type_error(Ref message) noexcept {
  return PendingError::with_message(&PyExc_TypeError, std::move(message));
}
[[nodiscard]] inline PendingError overflow_error(Ref message) noexcept {
  return PendingError::with_message(&PyExc_OverflowError, std::move(message));
}

// For a message composed in a MessageText, whose str is null when the message's memory could not
// be grown: the MemoryError pending then. Inlined, so that the check goes where the str is known
// to be made.
[[nodiscard, gnu::always_inline]] inline PendingError composed_type_error(Ref message) {
  if (!message) [[unlikely]] {
    return PendingError::fetch();
  }
  return type_error(std::move(message));
}

// For a message written in the source, which a literal is: its str is made at once, the error
// holding it as above.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError type_error(AsciiLiteral message);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError value_error(AsciiLiteral message);

// For a message composed at run time, kept in C++ memory until the error is raised, when its
// str is made.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError type_error_composed(std::string message);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError value_error_composed(std::string message);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError import_error_composed(std::string message);

// The Python types an object may be required to be.
enum class RequiredType { str, list };

// The TypeError for an object that is not of the required type (or a subclass of it). Its
// message is composed only when the error is raised, on the stack as a refusal's is: the error
// holds the object's type and nothing else.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError conversion_error(PyObject* object, RequiredType required);

}  // namespace qelt
