// An object's str() for a message, or a placeholder when it has none.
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
  // The hook reports the pending exception. A str() that failed without setting one reports
  // the error that fetch makes up for it.
  PendingError::fetch().raise(scope);
  PyErr_WriteUnraisable(object);
  const std::optional<ScopeBorrowed<std::string_view>> type_name =
      type_qualname(scope, reinterpret_cast<PyObject*>(Py_TYPE(object)));
  if (!type_name) {
    return ScopeBorrowed<Utf8Text>::lasting(Utf8Text(std::string_view("<unprintable object>")));
  }
  MessageText placeholder;
  placeholder << "<unprintable " << type_name->in_scope() << " object>";
  // Made into a str, so that the text lives in the interpreter's memory. If that str cannot be
  // made, the placeholder is lost as an unreadable type name is. MessageText::str() is not used:
  // its failure is a fault, and this str is only a part of a message. The text is empty only
  // when its memory could not be grown.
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
