#pragma once

#include "binding/function_object.hpp"

namespace qelt {

// The function record of sum_as_string(a, b), registered on the module by its initialiser
// (defined with QELT_DEFINE_FUNCTION_RECORD, which needs this declaration).
extern const FunctionRecord sum_as_string_record;

}  // namespace qelt
