/*
 * Moves errors between native code and the interpreter's error indicator. take and fetch empty the
 * indicator into a created error; raise sets it from either a described or a created one.
 * materialise does both in turn, raising a described error and taking the resulting exception
 * straight back, so that the object can be inspected. Whichever way a described error is raised,
 * its description is given up first and cannot be used twice.
 */
#include "boundary/pending_error.hpp"

#include "boundary/api_call.hpp"
#include "boundary/errors.hpp"
#include "boundary/fault.hpp"
#include "boundary/native_fault.hpp"
#include "boundary/text.hpp"

#include <string_view>

namespace qelt {
namespace {

constexpr std::string_view nothing_pending_message = "attempted to fetch exception but none was set";

bool is_exception_class(PyObject* type) noexcept {
  // The type check comes first because the flag test reads the object as a PyTypeObject.
  return PyType_Check(type) && PyType_FastSubclass(reinterpret_cast<PyTypeObject*>(type), Py_TPFLAGS_BASE_EXC_SUBCLASS);
}

// Sets the error indicator: the type's own constructor makes the exception from the value.
void set_error(PyObject* type, PyObject* value) {
  if (is_exception_class(type)) {
    PyErr_SetObject(type, value);
  } else {
    // The value is dropped here, and the caller still finds an exception set.
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

void raise_description(ExceptionDescription description) {
  set_error(description.type.get(), description.value.get());
  // The value goes before the type, mirroring the order in which they were made.
  description.value = Ref();
  description.type = Ref();
}

// Never leaves an exception pending: a failing __repr__ is discarded and replaced by a fixed text.
// Null, such as a missing traceback, reads "None".
std::string repr_text(PyObject* object) {
  if (object == nullptr) {
    return "None";
  }
  const Ref repr = Ref::steal(PyObject_Repr(object));
  if (!repr) {
    discard_pending_exception();
    return "<unrepresentable object>";
  }
  return std::string(lossy_text(repr.get()).view());
}

}  // namespace

PendingError PendingError::with_message(PyObject* const* type_slot, std::string message) {
  // Captures the variable's address, which is dereferenced only when the closure runs.
  return described([type_slot, message = std::move(message)] {
    PyObject* type = *type_slot;
    if (type == nullptr) {
      api_call_failed();
    }
    return ExceptionDescription{Ref::borrow(type), Ref::borrow(temporary_str(message).in_scope())};
  });
}

std::optional<PendingError> PendingError::take() {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  if (!exception) {
    return std::nullopt;
  }
  // Does not return for a NativeFault, so such an exception never becomes a PendingError here.
  resume_if_native_fault(exception);
  return created(std::move(exception));
}

PendingError PendingError::fetch() {
  if (std::optional<PendingError> pending = take()) {
    return std::move(*pending);
  }
  return system_error(std::string(nothing_pending_message));
}

void PendingError::raise_described() {
  if (type_slot_ != nullptr) {
    // The interpreter's own type, which outlives the error: it needs no reference of ours.
    PyObject* type = *std::exchange(type_slot_, nullptr);
    const Ref message = std::move(object_);
    if (type == nullptr) {
      api_call_failed();
    }
    set_error(type, message.get());
    return;
  }
  std::unique_ptr<Constructor> constructor = std::move(constructor_);
  ExceptionDescription description = constructor->construct();
  // Releases what the closure captured before the indicator is set, so that any code run by those
  // releases does not meet the new exception.
  constructor.reset();
  raise_description(std::move(description));
}

// Out of line, so that the frames of the entries that raise hold none of it.
[[gnu::noinline]] void PendingError::raise() && {
  if (described_state()) {
    raise_described();
  } else if (object_) {
    // PyErr_SetRaisedException takes over the reference, hence the release.
    PyErr_SetRaisedException(object_.release());
  } else {
    raise_fault(StaticText{"an error's state may be empty only while the error is being materialised"});
  }
}

// Works through the interpreter's error indicator, so an exception already pending there would be
// displaced. Calling it again on a created error just returns the same object.
PyObject* PendingError::materialise() {
  if (!described_state()) {
    if (object_) {
      return object_.get();
    }
    raise_fault(StaticText{"an error cannot be materialised while it is already being materialised"});
  }
  raise_described();
  // Takes whatever the indicator now holds: if the type's constructor failed, that is the
  // exception of the failure, not one of the described type.
  object_ = Ref::steal(PyErr_GetRaisedException());
  if (!object_) {
    raise_fault(StaticText{"exception missing after writing to the interpreter"});
  }
  return object_.get();
}

// Materialises the error as a side effect. A ValueError('x') that was never thrown through a frame
// gives "ValueError('x') [type <class 'ValueError'>; traceback None]".
std::string PendingError::debug_text() {
  PyObject* exception = materialise();
  const Ref traceback = Ref::steal(PyException_GetTraceback(exception));
  std::string text = repr_text(exception);
  text += " [type ";
  text += repr_text(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  text += "; traceback ";
  text += repr_text(traceback.get());
  text += "]";
  return text;
}

}  // namespace qelt
