#include "boundary/interned_name.hpp"

#include "boundary/api_call.hpp"

namespace qelt {

Ref InternedName::get() {
  if (cell_ == nullptr) {
    PyObject* name =
        must_succeed(PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size()))).release();
    PyUnicode_InternInPlace(&name);
    if (cell_ == nullptr) {
      cell_ = name;
    } else {
      Py_DECREF(name);
    }
  }
  return Ref::borrow(cell_);
}

}  // namespace qelt
