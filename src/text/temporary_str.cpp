// Making a str and registering it with the call scope.
#include "text/temporary_str.hpp"

#include "text/utf8_str.hpp"

namespace qelt {

ScopeBorrowed<PyObject*> temporary_str(const OpenScope& scope, std::string_view text) {
  return register_temporary(scope, utf8_str(text));
}

}  // namespace qelt
