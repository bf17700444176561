#include "boundary/call_scope.hpp"

#include "boundary/fault.hpp"

#include <vector>

namespace qelt {
namespace {

// The thread's temporary references, each one owned by the list; only appended to, and cut
// back to a mark by a closing scope. Its storage is freed by its destructor at thread exit.
thread_local std::vector<PyObject*> temporaries;

}  // namespace

namespace detail {

void refuse_prohibited_access(std::intptr_t count) {
  raise_fault(StaticText{count == -1 ? "Access to the GIL is prohibited while a __traverse__ implmentation is running."
                                     : "Access to the GIL is currently prohibited."});
}

void release_temporaries(std::size_t mark) {
  // Detach first: releasing a reference can run Python code that opens scopes of its own
  // and registers temporaries on this same list.
  std::vector<PyObject*> detached;
  if (mark == 0) {
    detached.swap(temporaries);
    temporaries.reserve(detached.capacity());
  } else {
    detached.assign(temporaries.begin() + static_cast<std::ptrdiff_t>(mark), temporaries.end());
    temporaries.resize(mark);
  }
  thread_state.temporary_count = mark;
  // In the order they were registered.
  for (PyObject* object : detached) {
    Py_DECREF(object);
  }
}

}  // namespace detail

PyObject* register_temporary(Ref object) {
  PyObject* borrowed = object.get();
  temporaries.push_back(borrowed);
  detail::thread_state.temporary_count = temporaries.size();
  static_cast<void>(object.release());
  return borrowed;
}

}  // namespace qelt
