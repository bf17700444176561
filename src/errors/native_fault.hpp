// The NativeFault type, and making exception types.
#pragma once

#include "python/ref.hpp"

#include <string_view>

namespace qelt {

// The type in which internal faults reach Python, native_runtime.NativeFault, derived from
// BaseException. Made on first need and kept, borrowed, for the life of the process.
[[nodiscard]] PyObject* native_fault_type();

// Makes an exception type from texts that must hold no NUL. Faults when the interpreter
// refuses.
[[nodiscard]] Ref new_exception_type(std::string_view qualified_name, std::string_view doc, PyObject* base);

}  // namespace qelt
