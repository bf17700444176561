#include "boundary/pending_error.hpp"

#include "boundary/api_call.hpp"
#include "boundary/fault.hpp"
#include "boundary/native_fault.hpp"
#include "boundary/text.hpp"
#include "boundary/thread_exit.hpp"

#include <string_view>

namespace qelt {
namespace {

constexpr std::string_view nothing_pending_message = "attempted to fetch exception but none was set";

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
// as the last exception. Its str() is computed already (text; null when str() failed), and
// the print would compute it again, running its __str__ once more: a __str__ that itself
// resumes a fault would then cost twice as much at each level of nesting. So for the print
// the exception's arguments are that text alone, which BaseException.__str__ shows as it is,
// and afterwards they are its own again. The interpreter still prints the exception object
// itself, with its traceback, chain and notes, so it prints what it printed before; only a
// sys.excepthook of the program's own sees the arguments replaced while it runs.
void print_with_text(PyObject* exception, PyObject* text) {
  Ref own_arguments;
  Ref shown_arguments;
  // The print runs Python code: sys.excepthook, and the writes to sys.stderr.
  abandon_on_thread_exit(
      [&] {
        if (text != nullptr) {
          shown_arguments = Ref::steal(PyTuple_Pack(1, text));
          if (shown_arguments) {
            own_arguments = Ref::steal(PyException_GetArgs(exception));
            PyException_SetArgs(exception, shown_arguments.get());
          } else {
            // Out of memory: printed as it is, which only costs its __str__ once more.
            discard_pending_exception();
          }
        }
        PyErr_SetRaisedException(Ref::borrow(exception).release());
        PyErr_PrintEx(0);
        if (shown_arguments) {
          PyException_SetArgs(exception, own_arguments.get());
        }
      },
      own_arguments, shown_arguments);
}

// A NativeFault that came back from Python stands for a fault of native code further down
// the stack: print it where the user will look, then carry on unwinding as that fault.
[[noreturn]] void resume_native_fault(Ref exception) {
  Ref text;
  // Its __str__ is Python code, and so is the print.
  std::string message = abandon_on_thread_exit(
      [&] {
        std::string resumed;
        text = Ref::steal(PyObject_Str(exception.get()));
        if (text) {
          resumed = lossy_text(text.get()).view();
        } else {
          discard_pending_exception();
          // Kept byte for byte: callers match this text.
          resumed = "Unwrapped panic from Python code";
        }
        write_to_stderr(
            "--- native code is resuming an internal fault after fetching a NativeFault from Python ---\n"
            "Python stack trace below:\n");
        print_with_text(exception.get(), text.get());
        return resumed;
      },
      exception, text);
  resume_fault(std::move(message));
}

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
  return described([type_slot, message = std::move(message)] {
    PyObject* type = *type_slot;
    if (type == nullptr) {
      api_call_failed();
    }
    return ExceptionDescription{Ref::borrow(type), Ref::borrow(temporary_str(message))};
  });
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
  return with_message(&PyExc_SystemError, std::string(nothing_pending_message));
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
  constructor.reset();
  raise_description(std::move(description));
}

// Out of line, so that the frames of the entries that raise hold none of it.
[[gnu::noinline]] void PendingError::raise() && {
  if (described_state()) {
    raise_described();
  } else if (object_) {
    PyErr_SetRaisedException(object_.release());
  } else {
    raise_fault(StaticText{"an error's state may be empty only while the error is being materialised"});
  }
}

PyObject* PendingError::materialise() {
  if (!described_state()) {
    if (object_) {
      return object_.get();
    }
    raise_fault(StaticText{"an error cannot be materialised while it is already being materialised"});
  }
  raise_described();
  object_ = Ref::steal(PyErr_GetRaisedException());
  if (!object_) {
    raise_fault(StaticText{"exception missing after writing to the interpreter"});
  }
  return object_.get();
}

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
