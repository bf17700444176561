// Interning a name on first use.
#include "process/interned_name.hpp"

#include "python/api_call.hpp"

namespace qelt {

Ref InternedName::get() {
  if (PyObject* kept = cell_.get()) {
    return Ref::borrow(kept);
  }
  return Ref::borrow(cell_.fill(must_succeed(PyUnicode_InternFromString(text_))));
}

}  // namespace qelt
