#pragma once

#include "boundary/module_function.hpp"
#include "boundary/pending_error.hpp"

#include <cstdint>
#include <string_view>

namespace qelt {

// The method record of sum_as_string(a, b), registered on the module by its initialiser.
extern const MethodRecord sum_as_string_method;

// The object as an unsigned 64-bit integer, by way of its __index__.
[[nodiscard]] Result<std::uint64_t> index_to_u64(PyObject* object);

// A conversion error of the parameter: an exact TypeError is restated as
// "argument '{name}': {text}", keeping only its cause; anything else passes unchanged.
[[nodiscard]] PendingError qualify_argument_error(std::string_view name, PendingError error);

}  // namespace qelt
