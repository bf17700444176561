// The module's functions, in the order of its __all__: the one list a new function joins.
#pragma once

#include "binding/call_path.hpp"
#include "module/sum_as_string.hpp"

namespace qelt {

using ModuleFunctions = FunctionList<SumAsString>;

}  // namespace qelt
