#pragma once

#include "boundary/ref.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace qelt {

// What a described error's constructor yields: the exception type and the value to create
// the exception from (a tuple of arguments, or a single argument).
struct ExceptionDescription {
  Ref type;
  Ref value;
};

// Builds the description when the error is raised; runs at most once, with the lock held.
using ErrorConstructor = std::move_only_function<ExceptionDescription()>;

// A Python exception held by native code. Either described (the exception object does not
// exist yet, so an error that is dropped or passed along costs no Python object) or created
// (it holds the exception object). It is empty only while it is being materialised.
class PendingError {
 public:
  enum class State { described, created, empty };

  [[nodiscard]] static PendingError described(ErrorConstructor constructor) noexcept;
  [[nodiscard]] static PendingError created(Ref exception) noexcept;

  // A described error whose only argument is message. The type is read from *type_slot (one
  // of the interpreter's PyExc_* variables) only when the error is raised.
  [[nodiscard]] static PendingError with_message(PyObject* const* type_slot, std::string message);

  // Takes the exception pending in the interpreter, clearing it. A pending NativeFault is not
  // returned: the fault it stands for is resumed instead.
  [[nodiscard]] static std::optional<PendingError> take();

  // For an interpreter call that reported failure: the pending exception, or a SystemError
  // when the call left none.
  [[nodiscard]] static PendingError fetch();

  PendingError(PendingError&&) noexcept = default;
  PendingError& operator=(PendingError&&) noexcept = default;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() = default;

  // Sets the interpreter's error indicator from this error, consuming it.
  void raise() &&;

  // Makes the error created and returns its exception object, borrowed from the error.
  [[nodiscard]] PyObject* materialise();

  // Type, value and traceback, for the messages of internal faults.
  [[nodiscard]] std::string debug_text();

  [[nodiscard]] State state() const noexcept;

 private:
  using Content = std::variant<std::monostate, ErrorConstructor, Ref>;

  explicit PendingError(Content content) noexcept : content_(std::move(content)) {}

  Content content_;
};

template <class T>
using Result = std::expected<T, PendingError>;

// The outcome of an operation that returns nothing but may fail.
using Status = Result<void>;

}  // namespace qelt
