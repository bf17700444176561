#include "boundary/native_fault.hpp"

#include "boundary/api_call.hpp"
#include "boundary/errors.hpp"
#include "boundary/fault.hpp"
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
    // Taken raw, as it is: what a taken exception means is decided above the type.
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    if (!exception) {
      exception = nothing_pending_exception();
    }
    // The prefix, its ".: " included, is kept byte for byte: callers match it.
    raise_fault("Failed to initialize new exception type.: " + debug_text(exception.get()));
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

}  // namespace qelt
