/*
 * Fills the cell on first use; later calls only add a reference.
 */
#include "boundary/interned_name.hpp"

#include "boundary/text.hpp"

namespace qelt {

Ref InternedName::get() {
  if (PyObject* kept = cell_.get()) {
    return Ref::borrow(kept);
  }
  PyObject* name = new_str(text_).release();
  // May replace name with an equal str interned earlier, so ownership is held raw across the call.
  PyUnicode_InternInPlace(&name);
  return Ref::borrow(cell_.fill(Ref::steal(name)));
}

}  // namespace qelt
