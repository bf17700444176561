#include "boundary/call_scope.hpp"

#include "boundary/fault.hpp"

#include <vector>

namespace qelt {
namespace {

// Per-thread state. Initial-exec TLS keeps each access to one instruction inside an extension
// module; the vector's storage is freed by its destructor when the thread exits.
struct ThreadState {
  std::intptr_t lock_count = 0;
  std::vector<PyObject*> temporaries;
};

[[gnu::tls_model("initial-exec")]] thread_local constinit ThreadState thread_state;

}  // namespace

std::size_t CallScope::open() {
  ThreadState& state = thread_state;
  if (state.lock_count < 0) [[unlikely]] {
    raise_fault(StaticText{state.lock_count == -1
                               ? "Access to the GIL is prohibited while a __traverse__ implmentation is running."
                               : "Access to the GIL is currently prohibited."});
  }
  ++state.lock_count;
  return state.temporaries.size();
}

void CallScope::close(std::size_t mark) noexcept {
  ThreadState& state = thread_state;
  if (state.temporaries.size() > mark) [[unlikely]] {
    // Detach first: releasing a reference can run Python code that opens scopes of its own
    // and registers temporaries on this same list.
    std::vector<PyObject*> detached;
    if (mark == 0) {
      detached.swap(state.temporaries);
      state.temporaries.reserve(detached.capacity());
    } else {
      detached.assign(state.temporaries.begin() + static_cast<std::ptrdiff_t>(mark), state.temporaries.end());
      state.temporaries.resize(mark);
    }
    for (PyObject* object : detached) {
      Py_DECREF(object);
    }
  }
  --state.lock_count;
}

PyObject* register_temporary(Ref object) {
  PyObject* borrowed = object.get();
  thread_state.temporaries.push_back(borrowed);
  static_cast<void>(object.release());
  return borrowed;
}

std::intptr_t lock_count() noexcept { return thread_state.lock_count; }

void set_lock_count(std::intptr_t count) noexcept { thread_state.lock_count = count; }

std::size_t temporary_count() noexcept { return thread_state.temporaries.size(); }

}  // namespace qelt
