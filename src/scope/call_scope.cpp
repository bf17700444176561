#include "scope/call_scope.hpp"

#include "fault/compatibility_texts.hpp"
#include "fault/fault.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qelt {
namespace {

// The thread's temporary references, each one owned by the list; only appended to, and cut
// back to a mark by a closing scope. Its storage is freed by its destructor at thread exit.
thread_local std::vector<PyObject*> temporaries;

}  // namespace

namespace detail {

void refuse_prohibited_access(std::intptr_t count) {
  raise_fault(StaticText{count == -1 ? compatibility::access_during_traverse : compatibility::access_prohibited});
}

void release_temporaries(std::size_t mark) {
  // In place, so that closing a scope never allocates, and in the order they were
  // registered: the tail is reversed, then taken off the end one reference at a time, the
  // list cut before each release. Releasing can run Python code (a __del__) that opens
  // scopes of its own on this thread; their marks lie above what is left here, so they
  // register and release only their own temporaries and leave the list as they found it.
  std::reverse(temporaries.begin() + static_cast<std::ptrdiff_t>(mark), temporaries.end());
  while (temporaries.size() > mark) {
    PyObject* object = temporaries.back();
    temporaries.pop_back();
    thread_state.temporary_count = temporaries.size();
    Py_DECREF(object);
  }
}

#if QELT_DEBUG_CHECKS
void check_scope_open(std::uint64_t serial, const char* operation) noexcept {
  if (serial != thread_state.innermost_scope) [[unlikely]] {
    write_to_stderr("qelt: ");
    write_to_stderr(operation);
    write_to_stderr(
        " was handed the proof of a call scope that is no longer open, or not the innermost on this thread; "
        "aborting\n");
    std::abort();
  }
}
#endif

}  // namespace detail

ScopeBorrowed<PyObject*> register_temporary(const OpenScope& scope, Ref object) {
  scope.check_open("register_temporary");
  PyObject* borrowed = object.get();
  temporaries.push_back(borrowed);
  detail::thread_state.temporary_count = temporaries.size();
  static_cast<void>(object.release());
  return ScopeBorrowed<PyObject*>(borrowed);
}

}  // namespace qelt
