// The __qualname__ of a type as text.
#pragma once

#include "python/ref.hpp"
#include "scope/call_scope.hpp"

#include <optional>
#include <string_view>

namespace qelt {

// The __qualname__ of a type as text, when it can be read and is a str with UTF-8 text.
// Otherwise none, and the lookup's own failure is discarded. Reading it can run Python code
// (a metaclass's __getattribute__).
[[nodiscard]] std::optional<ScopeBorrowed<std::string_view>> type_qualname(const OpenScope& scope, PyObject* type);

}  // namespace qelt
