// What every binder shares: the parameter names interned, and the faults no signature shapes.
#include "binding/binder.hpp"

#include "fault/fault.hpp"
#include "text/utf8_str.hpp"

#include <string>

namespace qelt {

namespace detail {

void refuse_short_slots(std::size_t given, std::size_t needed) {
  raise_fault("bind_arguments was given " + std::to_string(given) + " slots for a signature of " +
              std::to_string(needed) + " parameters");
}

// A call whose vector is null although it passes arguments (the vector may be null only when
// the call passes none) is broken: refused the way the interpreter refuses such calls.
PendingError broken_call() {
  PyErr_BadInternalCall();
  return PendingError::fetch();
}

}  // namespace detail

void intern_parameter_names(const SignatureDef& signature, std::span<ProcessCell> names) {
  if (names.size() != signature.slot_count()) [[unlikely]] {
    raise_fault("intern_parameter_names was given " + std::to_string(names.size()) + " cells for a signature of " +
                std::to_string(signature.slot_count()) + " parameters");
  }
  for (std::size_t slot = 0; slot < names.size(); ++slot) {
    if (names[slot].get() == nullptr) {
      PyObject* name = utf8_str(signature.parameter_name(slot)).release();
      PyUnicode_InternInPlace(&name);
      names[slot].fill(Ref::steal(name));
    }
  }
}

}  // namespace qelt
