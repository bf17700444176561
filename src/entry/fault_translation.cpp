#include "entry/fault_translation.hpp"

#include "errors/errors.hpp"
#include "errors/native_fault.hpp"
#include "fault/compatibility_texts.hpp"
#include "fault/thread_exit.hpp"
#include "python/api_call.hpp"
#include "scope/call_scope.hpp"
#include "text/text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qelt {

// --- Fault to exception ---

PendingError fault_to_error(FaultPayload&& payload) {
  // An owned text moves into the message; any other payload's text is copied.
  std::string message = std::holds_alternative<std::string>(payload) ? std::get<std::string>(std::move(payload))
                                                                     : std::string(fault_message(payload));
  return PendingError::described([message = std::move(message)](const OpenScope& /*scope*/) {
    Ref type = Ref::borrow(native_fault_type());
    Ref text = new_str(message);
    Ref arguments = must_succeed(PyTuple_New(1));
    PyTuple_SET_ITEM(arguments.get(), 0, text.release());
    return ExceptionDescription{std::move(type), std::move(arguments)};
  });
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

// A NativeFault taken from the interpreter stands for a fault of native code further down the
// stack: it is printed where the user will look, and the fault carries on unwinding with the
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
          discard_pending_exception();
          resumed = compatibility::unprintable_native_fault;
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

Result<std::string_view> str_utf8(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    return std::unexpected(conversion_error(object, RequiredType::str));
  }
  if (std::string_view text; read_utf8(object, text)) {
    return text;
  }
  return std::unexpected(PendingError::fetch());
}

}  // namespace qelt
