#include "boundary/native_fault.hpp"

#include "boundary/api_call.hpp"
#include "boundary/text.hpp"

#include <string>

namespace qelt {
namespace {

constexpr std::string_view native_fault_name = "native_runtime.NativeFault";
constexpr std::string_view native_fault_doc =
    "\n"
    "The exception raised when native code called from Python meets an internal fault.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that it will typically\n"
    "propagate all the way through the stack and cause the Python interpreter to exit.\n";

// Set once under the interpreter lock; the reference is never released.
PyObject* native_fault_cell = nullptr;

std::string nul_terminated(std::string_view text, StaticText refusal) {
  if (text.contains('\0')) {
    raise_fault(refusal);
  }
  return std::string(text);
}

}  // namespace

Ref new_exception_type(std::string_view qualified_name, std::string_view doc, PyObject* base) {
  const std::string name =
      nul_terminated(qualified_name, StaticText{"Failed to initialize nul terminated exception name"});
  const std::string docstring = nul_terminated(doc, StaticText{"Failed to initialize nul terminated docstring"});
  PyObject* type = PyErr_NewExceptionWithDoc(name.c_str(), docstring.c_str(), base, nullptr);
  if (type == nullptr) {
    // Taken raw: the NativeFault test of PendingError::take would need the very type whose
    // creation just failed.
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    PendingError error = exception ? PendingError::created(std::move(exception)) : PendingError::fetch();
    // The prefix, its ".: " included, is kept byte for byte: callers match it.
    raise_fault("Failed to initialize new exception type.: " + error.debug_text());
  }
  return Ref::steal(type);
}

PyObject* native_fault_type() {
  if (native_fault_cell != nullptr) [[likely]] {
    return native_fault_cell;
  }
  PyObject* base = PyExc_BaseException;
  if (base == nullptr) {
    api_call_failed();
  }
  Ref type = new_exception_type(native_fault_name, native_fault_doc, base);
  // Python code run during the creation may have made the type first; the first one stored wins.
  if (native_fault_cell == nullptr) {
    native_fault_cell = type.release();
  }
  return native_fault_cell;
}

PendingError fault_to_error(FaultPayload&& payload) {
  // An owned text moves into the message; any other payload's text is copied.
  std::string message = std::holds_alternative<std::string>(payload) ? std::get<std::string>(std::move(payload))
                                                                     : std::string(fault_message(payload));
  return PendingError::described([message = std::move(message)] {
    Ref type = Ref::borrow(native_fault_type());
    PyObject* text = temporary_str(message);
    Ref arguments = must_succeed(PyTuple_New(1));
    PyTuple_SET_ITEM(arguments.get(), 0, Ref::borrow(text).release());
    return ExceptionDescription{std::move(type), std::move(arguments)};
  });
}

[[gnu::noinline]] Result<Ref> fault_outcome(InternalFault& fault) {
  return std::unexpected(fault_to_error(std::move(fault).take_payload()));
}

}  // namespace qelt
