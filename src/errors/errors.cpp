// The error factories that build their message or read a type's name.
#include "errors/errors.hpp"

#include "fault/thread_exit.hpp"
#include "python/api_call.hpp"
#include "scope/call_scope.hpp"
#include "text/ascii_str.hpp"
#include "text/message_text.hpp"
#include "text/type_qualname.hpp"
#include "text/utf8_str.hpp"

#include <optional>
#include <string_view>

namespace qelt {
namespace {

using namespace std::string_view_literals;

std::string_view required_type_word(RequiredType required) noexcept {
  return required == RequiredType::str ? "str" : "list";
}

// The error of the type in *type_slot whose only argument is the message, its str made when
// it is raised.
PendingError with_message_text(PyObject* const* type_slot, std::string message) {
  return PendingError::described([type_slot, message = std::move(message)](const OpenScope& /*scope*/) {
    PyObject* type = *type_slot;
    if (type == nullptr) {
      api_call_failed();
    }
    return ExceptionDescription{Ref::borrow(type), utf8_str(message)};
  });
}

// The TypeError of an object of the type that is not of the required one.
template <RequiredType required>
ExceptionDescription conversion_description(const OpenScope& scope, Ref type) {
  // Reading __qualname__ can run Python code (a metaclass's __getattribute__).
  const std::optional<ScopeBorrowed<std::string_view>> type_name =
      abandon_on_thread_exit([&] { return type_qualname(scope, type.get()); }, type);
  MessageText message;
  message << "'" << (type_name ? type_name->in_scope() : "<failed to extract type name>"sv)
          << "' object cannot be converted to '" << required_type_word(required) << "'";
  Ref text = message.str();
  // A message on the stack is never lost: the check costs nothing there (MessageText::str).
  if (!text) [[unlikely]] {
    // The MemoryError itself, which raising the description sets as it is.
    Ref memory_error = Ref::steal(PyErr_GetRaisedException());
    return ExceptionDescription{Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(memory_error.get()))),
                                std::move(memory_error)};
  }
  return ExceptionDescription{Ref::borrow(PyExc_TypeError), std::move(text)};
}

}  // namespace

PendingError type_error(AsciiLiteral message) { return type_error(ascii_str(message.view())); }

PendingError value_error(AsciiLiteral message) {
  return PendingError::with_message(&PyExc_ValueError, ascii_str(message.view()));
}

PendingError type_error_composed(std::string message) {
  return with_message_text(&PyExc_TypeError, std::move(message));
}

PendingError value_error_composed(std::string message) {
  return with_message_text(&PyExc_ValueError, std::move(message));
}

PendingError import_error_composed(std::string message) {
  return with_message_text(&PyExc_ImportError, std::move(message));
}

PendingError conversion_error(PyObject* object, RequiredType required) {
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  return required == RequiredType::str
             ? PendingError::described_by<&conversion_description<RequiredType::str>>(std::move(type))
             : PendingError::described_by<&conversion_description<RequiredType::list>>(std::move(type));
}

}  // namespace qelt
