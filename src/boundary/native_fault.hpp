#pragma once

#include "boundary/fault.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/ref.hpp"

#include <string_view>

namespace qelt {

// The type in which internal faults reach Python, native_runtime.NativeFault, derived from
// BaseException. Made on first need and kept, borrowed, for the life of the process.
[[nodiscard]] PyObject* native_fault_type();

// Makes an exception type from texts that must hold no NUL; faults when the interpreter refuses.
[[nodiscard]] Ref new_exception_type(std::string_view qualified_name, std::string_view doc, PyObject* base);

// The NativeFault error a caught fault becomes.
[[nodiscard]] PendingError fault_to_error(FaultPayload&& payload);

// The same as a fault trap's outcome, made out of line so that no entry's frame holds it.
[[nodiscard]] Result<Ref> fault_outcome(InternalFault& fault);

}  // namespace qelt
