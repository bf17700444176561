#include "errors/display_text.hpp"

#include "errors/pending_error.hpp"
#include "python/api_call.hpp"
#include "text/message_text.hpp"
#include "text/read_utf8.hpp"
#include "text/type_qualname.hpp"

#include <optional>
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
  MessageText placeholder;
  placeholder << "<unprintable " << type_name->in_scope() << " object>";
  // Made a str, so that the text lives in memory of the interpreter's; one that cannot be made
  // is lost as the type's name is. Not by MessageText::str(), whose failure is a fault: this
  // str is only a part of a message. The text is empty only when its memory could not be grown.
  const std::string_view built = placeholder.text();
  Ref str = built.empty()
                ? Ref()
                : Ref::steal(PyUnicode_FromStringAndSize(built.data(), static_cast<Py_ssize_t>(built.size())));
  std::string_view text;
  if (!str || !read_utf8(str.get(), text)) [[unlikely]] {
    discard_pending_exception();
    return ScopeBorrowed<Utf8Text>::lasting(Utf8Text(std::string_view("<unprintable object>")));
  }
  return ScopeBorrowed<Utf8Text>::lasting(Utf8Text(std::move(str), text));
}

}  // namespace qelt
