// The text of an exception, for the messages of internal faults.
#pragma once

#include "python/ref.hpp"

#include <string>

namespace qelt {

// An exception's value, type and traceback as text, for the messages of internal faults.
[[nodiscard, gnu::cold]] std::string debug_text(PyObject* exception);

}  // namespace qelt
