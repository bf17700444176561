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

// Fault to exception: the NativeFault error a caught fault becomes.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError fault_to_error(FaultPayload&& payload);

// The same as a fault trap's outcome, made out of line so that no entry's frame holds it.
[[nodiscard, gnu::cold, gnu::noinline]] Result<Ref> fault_outcome(InternalFault& fault);

// Exception to fault: a NativeFault taken from the interpreter stands for a fault of native
// code further down the stack, which is resumed (after the exception is printed where the user
// will look) and unwinds with the exception's str() as its message. Returns, leaving the
// exception as it is, for any other exception.
void resume_if_native_fault(Ref& exception);

}  // namespace qelt
