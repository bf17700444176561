#include "errors/pending_error.hpp"

#include "fault/fault.hpp"
#include "python/api_call.hpp"

namespace qelt {
namespace {

bool is_exception_class(PyObject* type) noexcept {
  return PyType_Check(type) && PyType_FastSubclass(reinterpret_cast<PyTypeObject*>(type), Py_TPFLAGS_BASE_EXC_SUBCLASS);
}

// Sets the error indicator: the type's own constructor makes the exception from the value.
void set_error(PyObject* type, PyObject* value) {
  if (is_exception_class(type)) {
    PyErr_SetObject(type, value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

void raise_description(ExceptionDescription description) {
  set_error(description.type.get(), description.value.get());
  // The value goes before the type, mirroring the order in which they were made.
  description.value = Ref();
  description.type = Ref();
}

}  // namespace

void PendingError::raise_described(const OpenScope& scope) {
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
  ExceptionDescription description = constructor->construct(scope);
  constructor.reset();
  raise_description(std::move(description));
}

// Out of line, so that the frames of the entries that raise hold none of it.
[[gnu::noinline]] void PendingError::raise(const OpenScope& scope) && {
  scope.check_open("PendingError::raise");
  if (described_state()) {
    raise_described(OpenScope::passed_on(scope));
  } else if (object_) {
    PyErr_SetRaisedException(object_.release());
  } else {
    raise_fault(StaticText{"an error's state may be empty only while the error is being materialised"});
  }
}

PyObject* PendingError::materialise(const OpenScope& scope) {
  scope.check_open("PendingError::materialise");
  if (!described_state()) {
    if (object_) {
      return object_.get();
    }
    raise_fault(StaticText{"an error cannot be materialised while it is already being materialised"});
  }
  raise_described(OpenScope::passed_on(scope));
  object_ = Ref::steal(PyErr_GetRaisedException());
  if (!object_) {
    raise_fault(StaticText{"exception missing after writing to the interpreter"});
  }
  return object_.get();
}

}  // namespace qelt
