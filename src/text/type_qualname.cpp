// Looking up a type's __qualname__ and keeping it in the call scope.
#include "text/type_qualname.hpp"

#include "process/interned_name.hpp"
#include "python/api_call.hpp"
#include "text/read_utf8.hpp"

namespace qelt {
namespace {

constinit InternedName qualname_attribute{"__qualname__"};

}  // namespace

std::optional<ScopeBorrowed<std::string_view>> type_qualname(const OpenScope& scope, PyObject* type) {
  Ref value = Ref::steal(PyObject_GetAttr(type, qualname_attribute.get().get()));
  if (!value) {
    discard_pending_exception();
    return std::nullopt;
  }
  if (!PyUnicode_Check(value.get())) {
    return std::nullopt;
  }
  std::string_view text;
  if (!read_utf8(value.get(), text)) {
    discard_pending_exception();
    return std::nullopt;
  }
  // The text lies in the str, which the scope keeps from here on.
  return register_temporary(scope, std::move(value)).derive([text](PyObject* /*str*/) { return text; });
}

}  // namespace qelt
