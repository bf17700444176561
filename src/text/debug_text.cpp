// An exception's value, type and traceback as text.
#include "text/debug_text.hpp"

#include "python/api_call.hpp"
#include "text/utf8_text.hpp"

namespace qelt {

// Each part's repr(), or a placeholder when it has none.
std::string debug_text(PyObject* exception) {
  const auto repr_text = [](PyObject* object) -> std::string {
    if (object == nullptr) {
      return "None";
    }
    const Ref repr = Ref::steal(PyObject_Repr(object));
    if (!repr) {
      discard_pending_exception();
      return "<unrepresentable object>";
    }
    return std::string(lossy_text(repr.get()).view());
  };
  const Ref traceback = Ref::steal(PyException_GetTraceback(exception));
  std::string text = repr_text(exception);
  text += " [type ";
  text += repr_text(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  text += "; traceback ";
  text += repr_text(traceback.get());
  text += "]";
  return text;
}

}  // namespace qelt
