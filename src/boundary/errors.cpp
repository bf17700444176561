/*
 * Builds errors whose Python message is not made until they are raised. The plain factories pair a
 * text with the address of an exception variable, while conversion_error hands over a closure that
 * composes its text later.
 */
#include "boundary/errors.hpp"

#include "boundary/text.hpp"
#include "boundary/thread_exit.hpp"

#include <optional>
#include <string_view>

namespace qelt {
namespace {

std::string_view required_type_word(RequiredType required) noexcept {
  // Any value but str yields "list", so a further enumerator needs a branch of its own here.
  return required == RequiredType::str ? "str" : "list";
}

}  // namespace

PendingError type_error(std::string message) {
  return PendingError::with_message(&PyExc_TypeError, std::move(message));
}

PendingError value_error(std::string message) {
  return PendingError::with_message(&PyExc_ValueError, std::move(message));
}

PendingError import_error(std::string message) {
  return PendingError::with_message(&PyExc_ImportError, std::move(message));
}

PendingError system_error(std::string message) {
  return PendingError::with_message(&PyExc_SystemError, std::move(message));
}

// Holds a reference to the object's type, not to the object, which may therefore be gone by the
// time the closure runs. An int refused where a str is required gives "'int' object cannot be
// converted to 'str'".
PendingError conversion_error(PyObject* object, RequiredType required) {
  return PendingError::described([type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object))),
                                  target = required_type_word(required)] mutable {
    // Reading __qualname__ can run Python code (a metaclass's __getattribute__).
    const std::optional<ScopeBorrowed<std::string_view>> type_name =
        abandon_on_thread_exit([&] { return type_qualname(type.get()); }, type);
    std::string message = "'";
    message += type_name ? type_name->in_scope() : "<failed to extract type name>";
    message += "' object cannot be converted to '";
    message += target;
    message += "'";
    return ExceptionDescription{Ref::borrow(PyExc_TypeError), Ref::borrow(temporary_str(message).in_scope())};
  });
}

}  // namespace qelt
