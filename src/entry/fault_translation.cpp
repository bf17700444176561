// The NativeFault error of a fault, and the UTF-8 text of a str as a Result.
#include "entry/fault_translation.hpp"

#include "errors/errors.hpp"
#include "errors/native_fault.hpp"
#include "python/api_call.hpp"
#include "scope/call_scope.hpp"
#include "text/read_utf8.hpp"
#include "text/utf8_str.hpp"

#include <string>
#include <utility>
#include <variant>

namespace qelt {

PendingError fault_to_error(FaultPayload&& payload) {
  // An owned text moves into the message; any other payload's text is copied.
  std::string message = std::holds_alternative<std::string>(payload) ? std::get<std::string>(std::move(payload))
                                                                     : std::string(fault_message(payload));
  return PendingError::described([message = std::move(message)](const OpenScope& /*scope*/) {
    Ref type = Ref::borrow(native_fault_type());
    Ref text = utf8_str(message);
    Ref arguments = must_succeed(PyTuple_New(1));
    PyTuple_SET_ITEM(arguments.get(), 0, text.release());
    return ExceptionDescription{std::move(type), std::move(arguments)};
  });
}

Result<std::string_view> str_utf8(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    return std::unexpected(conversion_error(object, RequiredType::str));
  }
  if (std::string_view text; read_utf8(object, text)) {
    return text;
  }
  return std::unexpected(PendingError::fetch());
}

}  // namespace qelt
