#pragma once

#include "python/ref.hpp"
#include "scope/call_scope.hpp"
#include "text/utf8_text.hpp"

namespace qelt {

// The text that stands for an object inside a message: its str(), or a placeholder naming its
// type when str() fails (that failure goes to the unraisable hook). Its str() is Python code.
[[nodiscard]] ScopeBorrowed<Utf8Text> display_text(const OpenScope& scope, PyObject* object);

}  // namespace qelt
