// The refusals of an argument that is no unsigned 64-bit integer.
#include "values/unsigned_argument.hpp"

#include "errors/display_text.hpp"
#include "errors/errors.hpp"
#include "fault/thread_exit.hpp"
#include "text/ascii_str.hpp"
#include "text/formatted_cut.hpp"
#include "text/message_text.hpp"

namespace qelt {
namespace {

using namespace std::string_view_literals;

constexpr std::uintptr_t negative_sign = 2;

}  // namespace

namespace detail {

// PyNumber_Index's refusal of an object without __index__, made for the parameter directly
// instead of raised and then restated. It has the same text and, like a restated error, no
// cause and a suppressed context. The type name is cut as the interpreter's "%.200s" cuts it.
PendingError not_an_integer(const OpenScope& scope, PyObject* object, std::string_view parameter) {
  constexpr std::size_t type_name_limit = 200;
  const char* type_name = Py_TYPE(object)->tp_name;
  MessageText message;
  message << "argument '" << parameter << "': '" << formatted_cut(type_name, type_name_limit)
          << "' object cannot be interpreted as an integer";
  PendingError error = composed_type_error(message.str_replacing_ill_formed());
  // PyException_SetCause sets __suppress_context__ as well.
  PyException_SetCause(error.materialise(scope), nullptr);
  return error;
}

// A conversion error of the parameter. An exact TypeError is restated as
// "argument '{name}': {text}" and keeps only its cause; anything else passes unchanged.
PendingError qualify_argument_error(const OpenScope& scope, std::string_view parameter, PendingError error) {
  PyObject* exception = error.materialise(scope);
  if (Py_TYPE(exception) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    return error;
  }
  MessageText message;
  // The exception's __str__ is Python code.
  message << "argument '" << parameter
          << "': " << abandon_on_thread_exit([&] { return display_text(scope, exception); }, error).in_scope().view();
  PendingError qualified = composed_type_error(message.str());
  // PyException_SetCause takes over the cause's reference and sets __suppress_context__.
  PyException_SetCause(qualified.materialise(scope), PyException_GetCause(exception));
  // The scope makes the last release of the restated exception when it closes, not the
  // destructor of `error`: that release can run Python code (a __del__ of what the exception
  // holds), inside which the interpreter may end the thread (thread_exit.hpp).
  register_temporary(scope, Ref::borrow(exception));
  return qualified;
}

// PyLong_AsUnsignedLongLong's own refusal of an exact int out of range, made without the call.
PendingError out_of_range(PyObject* number) {
  const std::uintptr_t sign = reinterpret_cast<const PyLongObject*>(number)->long_value.lv_tag & _PyLong_SIGN_MASK;
  // Both literals are views of known length; a choice between two char pointers would have
  // its length measured at run time.
  const std::string_view message =
      sign == negative_sign ? "can't convert negative int to unsigned"sv : "int too big to convert"sv;
  return overflow_error(ascii_str(message));
}

std::uint64_t index_value(PyObject* index) noexcept {
  const std::uint64_t value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  return value;
}

}  // namespace detail

}  // namespace qelt
