#include "boundary/interned_name.hpp"

#include "boundary/text.hpp"

namespace qelt {

Ref InternedName::get() {
  if (cell_ == nullptr) {
    PyObject* name = new_str(text_).release();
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
