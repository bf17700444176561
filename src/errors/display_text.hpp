// display_text, the text that stands for an object inside a message.
#pragma once

#include "python/ref.hpp"
#include "scope/call_scope.hpp"
#include "text/utf8_text.hpp"

namespace qelt {

// The text that stands for an object inside a message: its str(). When str() fails, the
// failure goes to the unraisable hook and a placeholder names the object's type instead.
// str() is Python code.
[[nodiscard]] ScopeBorrowed<Utf8Text> display_text(const OpenScope& scope, PyObject* object);

}  // namespace qelt
