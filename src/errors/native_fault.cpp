// Making the NativeFault type on first need.
#include "errors/native_fault.hpp"

#include "fault/compatibility_texts.hpp"
#include "fault/fault.hpp"
#include "process/process_cell.hpp"
#include "python/api_call.hpp"
#include "text/debug_text.hpp"
#include "text/utf8_str.hpp"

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

// A copy of the text, for use as a C string. A NUL inside it raises the given fault.
std::string copy_refusing_nul(std::string_view text, StaticText refusal) {
  if (text.contains('\0')) {
    raise_fault(refusal);
  }
  return std::string(text);
}

// The SystemError of an interpreter call that failed leaving no exception pending, made at once:
// no call scope need be open to raise it in.
Ref nothing_pending_exception() {
  PyObject* type = PyExc_SystemError;
  if (type == nullptr) {
    api_call_failed();
  }
  const Ref message = utf8_str(compatibility::nothing_pending);
  PyErr_SetObject(type, message.get());
  return must_succeed(PyErr_GetRaisedException());
}

}  // namespace

Ref new_exception_type(std::string_view qualified_name, std::string_view doc, PyObject* base) {
  const std::string name = copy_refusing_nul(qualified_name, StaticText{compatibility::nul_in_exception_name});
  const std::string docstring = copy_refusing_nul(doc, StaticText{compatibility::nul_in_exception_doc});
  PyObject* type = PyErr_NewExceptionWithDoc(name.c_str(), docstring.c_str(), base, nullptr);
  if (type == nullptr) {
    // Taken raw: PendingError::take would compare it with the very type that failed to be made.
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    if (!exception) {
      exception = nothing_pending_exception();
    }
    raise_fault(std::string(compatibility::exception_type_refused) + debug_text(exception.get()));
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

}  // namespace qelt
