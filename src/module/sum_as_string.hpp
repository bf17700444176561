#pragma once

#include "binding/function_object.hpp"

namespace qelt {

// The method record of sum_as_string(a, b), registered on the module by its initialiser.
extern const FunctionRecord sum_as_string_record;

}  // namespace qelt
