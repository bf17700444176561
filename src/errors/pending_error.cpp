// Raising, taking and fetching PendingErrors, and resuming a NativeFault taken from Python.
#include "errors/pending_error.hpp"

#include "errors/native_fault.hpp"
#include "fault/compatibility_texts.hpp"
#include "fault/fault.hpp"
#include "fault/thread_exit.hpp"
#include "python/api_call.hpp"
#include "text/utf8_str.hpp"
#include "text/utf8_text.hpp"

#include <string>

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

// Prints the exception with its traceback as the interpreter prints it, without recording it
// as the last exception. It prints the exception as it was raised, its own arguments
// included, since a program's sys.excepthook (a crash reporter, say) records them. The print
// computes its str() again, so a __str__ of its own runs once more.
void print_exception(PyObject* exception) {
  // The print runs Python code: sys.excepthook, and the writes to sys.stderr.
  PyErr_SetRaisedException(Ref::borrow(exception).release());
  PyErr_PrintEx(0);
}

// A NativeFault taken from the interpreter stands for a fault of native code further down the
// stack. It is printed where the user will look, and the fault goes on unwinding with the
// exception's str() as its message.
[[noreturn, gnu::cold, gnu::noinline]] void resume_native_fault(Ref exception) {
  Ref text;
  // Its __str__ is Python code, and so is the print.
  std::string message = abandon_on_thread_exit(
      [&] {
        std::string resumed;
        text = Ref::steal(PyObject_Str(exception.get()));
        if (text) {
          resumed = lossy_text(text.get()).view();
        } else {
          // What the __str__ raised is dropped here, not by a destructor: see below.
          Ref::steal(PyErr_GetRaisedException()).drop();
          resumed = compatibility::unprintable_native_fault;
        }
        write_to_stderr(
            "--- native code is resuming an internal fault after fetching a NativeFault from Python ---\n"
            "Python stack trace below:\n");
        print_exception(exception.get());
        // Released here rather than by the destructors as the fault unwinds: the release of
        // the exception or its text can run Python code (a __del__ of what it holds), inside
        // which the interpreter may end the thread, and only here can that pass.
        text.drop();
        exception.drop();
        return resumed;
      },
      exception, text);
  resume_fault(std::move(message));
}

ExceptionDescription nothing_pending_description(const OpenScope& /*scope*/, Ref /*subject*/) {
  PyObject* type = PyExc_SystemError;
  if (type == nullptr) {
    api_call_failed();
  }
  return ExceptionDescription{Ref::borrow(type), utf8_str(compatibility::nothing_pending)};
}

}  // namespace

PendingError nothing_pending_error() noexcept {
  return PendingError::described_by<&nothing_pending_description>(Ref());
}

std::optional<PendingError> PendingError::take() {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  if (!exception) {
    return std::nullopt;
  }
  const auto* type = Py_TYPE(exception.get());
  if (type == nullptr) {
    api_call_failed();
  }
  if (reinterpret_cast<PyObject*>(const_cast<PyTypeObject*>(type)) == native_fault_type()) {
    resume_native_fault(std::move(exception));
  }
  return created(std::move(exception));
}

PendingError PendingError::fetch() {
  if (std::optional<PendingError> pending = take()) {
    return std::move(*pending);
  }
  return nothing_pending_error();
}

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
  ConstructorPointer constructor = std::move(constructor_);
  ExceptionDescription description = constructor->construct(scope, std::move(object_));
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
