// What happens when an interpreter call treated as unable to fail fails.
#include "python/api_call.hpp"

#include "fault/fault.hpp"

namespace qelt {

void api_call_failed(std::source_location where) {
  PyErr_Print();
  raise_fault(StaticText{"Python API call failed"}, where);
}

}  // namespace qelt
