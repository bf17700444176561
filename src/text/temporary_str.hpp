// A str registered as a temporary of the call scope.
#pragma once

#include "scope/call_scope.hpp"

#include <string_view>

namespace qelt {

// A new str of well-formed UTF-8, as utf8_str makes it, registered as a temporary of the call
// scope. For use where the interpreter is not expected to fail.
[[nodiscard]] ScopeBorrowed<PyObject*> temporary_str(const OpenScope& scope, std::string_view text);

}  // namespace qelt
