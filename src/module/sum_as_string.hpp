#pragma once

#include "binding/module_function.hpp"

namespace qelt {

// The method record of sum_as_string(a, b), registered on the module by its initialiser.
extern const MethodRecord sum_as_string_method;

}  // namespace qelt
