#include "errors/display_text.hpp"

#include "errors/pending_error.hpp"
#include "text/type_qualname.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qelt {

ScopeBorrowed<Utf8Text> display_text(const OpenScope& scope, PyObject* object) {
  if (Ref text = Ref::steal(PyObject_Str(object))) [[likely]] {
    return register_temporary(scope, std::move(text)).derive([](PyObject* str) { return lossy_text(str); });
  }
  // The hook reports the pending exception; a str() that failed without one reports fetch's.
  PendingError::fetch().raise(scope);
  PyErr_WriteUnraisable(object);
  const std::optional<ScopeBorrowed<std::string_view>> type_name =
      type_qualname(scope, reinterpret_cast<PyObject*>(Py_TYPE(object)));
  if (!type_name) {
    return ScopeBorrowed<Utf8Text>::lasting(Utf8Text(std::string_view("<unprintable object>")));
  }
  std::string placeholder = "<unprintable ";
  placeholder += type_name->in_scope();
  placeholder += " object>";
  return ScopeBorrowed<Utf8Text>::lasting(Utf8Text(std::move(placeholder)));
}

}  // namespace qelt
