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
  // What a metaclass's __getattribute__ made or raised is the program's own, and releasing it
  // can run Python code (a __del__), inside which the interpreter may end the thread: it is
  // released where that can pass (thread_exit.hpp), never by a destructor.
  if (!value) {
    Ref::steal(PyErr_GetRaisedException()).drop();
    return std::nullopt;
  }
  // The scope keeps the value from here on, and the text lies in it.
  const ScopeBorrowed<PyObject*> kept = register_temporary(scope, std::move(value));
  if (!PyUnicode_Check(kept.in_scope())) {
    return std::nullopt;
  }
  std::string_view text;
  if (!read_utf8(kept.in_scope(), text)) {
    discard_pending_exception();
    return std::nullopt;
  }
  return kept.derive([text](PyObject* /*str*/) { return text; });
}

}  // namespace qelt
