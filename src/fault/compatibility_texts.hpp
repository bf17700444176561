// The texts of faults and refusals that callers match, kept byte for byte.
#pragma once

#include <string_view>

// Texts that callers match, in the messages of the exceptions they catch and in the reports
// they read from standard error. They are kept byte for byte, misspellings included: a caller
// that matches the correct spelling never matched, and one that matches the text as it is
// would stop matching once it was corrected.
namespace qelt::compatibility {

// The report of a fault that reached an entry's boundary with no trap to catch it.
inline constexpr std::string_view boundary_fault_report = "uncaught panic at ffi boundary";

// The faults of opening a call scope while the thread's lock count is negative: the first for
// -1, which marks a garbage collector's traversal, the second for any other negative count.
// "implmentation" is misspelt.
inline constexpr std::string_view access_during_traverse =
    "Access to the GIL is prohibited while a __traverse__ implmentation is running.";
inline constexpr std::string_view access_prohibited = "Access to the GIL is currently prohibited.";

// The qualified name of the exception type in which internal faults reach Python.
inline constexpr std::string_view native_fault_name = "native_runtime.NativeFault";

// The faults of making an exception type: the prefix put before the interpreter's refusal,
// ".: " included, and a NUL in the name or the docstring.
inline constexpr std::string_view exception_type_refused = "Failed to initialize new exception type.: ";
inline constexpr std::string_view nul_in_exception_name = "Failed to initialize nul terminated exception name";
inline constexpr std::string_view nul_in_exception_doc = "Failed to initialize nul terminated docstring";

// The message of the SystemError of an interpreter call that reported failure but left no
// exception pending.
inline constexpr std::string_view nothing_pending = "attempted to fetch exception but none was set";

// The message of a NativeFault resumed from Python whose own str() could not be had.
inline constexpr std::string_view unprintable_native_fault = "Unwrapped panic from Python code";

// The ValueErrors of a NUL within a module function's name or doc.
inline constexpr std::string_view nul_in_function_name = "function name cannot contain NUL byte.";
inline constexpr std::string_view nul_in_function_doc = "function doc cannot contain NUL byte.";

}  // namespace qelt::compatibility
