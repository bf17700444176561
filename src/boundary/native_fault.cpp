#include "boundary/native_fault.hpp"

#include "boundary/api_call.hpp"
#include "boundary/compatibility_texts.hpp"
#include "boundary/process_cell.hpp"
#include "boundary/text.hpp"
#include "boundary/thread_exit.hpp"

#include <string>

namespace qelt {
namespace {

constexpr std::string_view native_fault_doc =
    "\n"
    "The exception raised when native code called from Python meets an internal fault.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that it will typically\n"
    "propagate all the way through the stack and cause the Python interpreter to exit.\n";

constinit ProcessCell native_fault_cell;

// A copy of the text for a C string; a NUL within it is the fault of the refusal.
std::string copy_refusing_nul(std::string_view text, StaticText refusal) {
  if (text.contains('\0')) {
    raise_fault(refusal);
  }
  return std::string(text);
}

}  // namespace

Ref new_exception_type(std::string_view qualified_name, std::string_view doc, PyObject* base) {
  const std::string name = copy_refusing_nul(qualified_name, StaticText{compatibility::nul_in_exception_name});
  const std::string docstring = copy_refusing_nul(doc, StaticText{compatibility::nul_in_exception_doc});
  PyObject* type = PyErr_NewExceptionWithDoc(name.c_str(), docstring.c_str(), base, nullptr);
  if (type == nullptr) {
    // Taken raw: the NativeFault test of PendingError::take (resume_if_native_fault) would
    // need the very type whose creation just failed.
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    PendingError error = exception ? PendingError::created(std::move(exception)) : PendingError::fetch();
    raise_fault(std::string(compatibility::exception_type_refused) + error.debug_text());
  }
  return Ref::steal(type);
}

PyObject* native_fault_type() {
  if (PyObject* type = native_fault_cell.get()) [[likely]] {
    return type;
  }
  PyObject* base = PyExc_BaseException;
  if (base == nullptr) {
    api_call_failed();
  }
  return native_fault_cell.fill(new_exception_type(compatibility::native_fault_name, native_fault_doc, base));
}

// --- Fault to exception ---

PendingError fault_to_error(FaultPayload&& payload) {
  // An owned text moves into the message; any other payload's text is copied.
  std::string message = std::holds_alternative<std::string>(payload) ? std::get<std::string>(std::move(payload))
                                                                     : std::string(fault_message(payload));
  return PendingError::described([message = std::move(message)] {
    Ref type = Ref::borrow(native_fault_type());
    const ScopeBorrowed<PyObject*> text = temporary_str(message);
    Ref arguments = must_succeed(PyTuple_New(1));
    PyTuple_SET_ITEM(arguments.get(), 0, Ref::borrow(text.in_scope()).release());
    return ExceptionDescription{std::move(type), std::move(arguments)};
  });
}

Result<Ref> fault_outcome(InternalFault& fault) {
  return std::unexpected(fault_to_error(std::move(fault).take_payload()));
}

// --- Exception to fault ---

namespace {

// Prints the exception with its traceback as the interpreter prints it, without recording it
// as the last exception: the exception as it was raised, its own arguments included, since a
// program's sys.excepthook (a crash reporter, say) records them. The print computes its str()
// again, running a __str__ of its own once more.
void print_exception(PyObject* exception) {
  // The print runs Python code: sys.excepthook, and the writes to sys.stderr.
  PyErr_SetRaisedException(Ref::borrow(exception).release());
  PyErr_PrintEx(0);
}

// Prints the NativeFault where the user will look, then carries on unwinding as its fault.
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
          discard_pending_exception();
          // Kept byte for byte: callers match this text.
          resumed = "Unwrapped panic from Python code";
        }
        write_to_stderr(
            "--- native code is resuming an internal fault after fetching a NativeFault from Python ---\n"
            "Python stack trace below:\n");
        print_exception(exception.get());
        return resumed;
      },
      exception, text);
  resume_fault(std::move(message));
}

}  // namespace

void resume_if_native_fault(Ref& exception) {
  const auto* type = Py_TYPE(exception.get());
  if (type == nullptr) {
    api_call_failed();
  }
  if (reinterpret_cast<PyObject*>(const_cast<PyTypeObject*>(type)) == native_fault_type()) {
    resume_native_fault(std::move(exception));
  }
}

}  // namespace qelt
