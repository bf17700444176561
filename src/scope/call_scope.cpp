// The thread's list of temporary references, grown, released and freed at thread exit.
#include "scope/call_scope.hpp"

#include "fault/compatibility_texts.hpp"
#include "fault/fault.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

// glibc 2.34 moved the thread-specific keys into libc under a new symbol version. Binding the
// old version, which every glibc since 2.2.5 (2.17 on aarch64) has, keeps the wheel
// installable on older systems.
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
#ifdef __x86_64__
#define QELT_OLD_GLIBC "GLIBC_2.2.5"
#else
#define QELT_OLD_GLIBC "GLIBC_2.17"
#endif
__asm__(".symver pthread_key_create,pthread_key_create@" QELT_OLD_GLIBC);
__asm__(".symver pthread_key_delete,pthread_key_delete@" QELT_OLD_GLIBC);
__asm__(".symver pthread_setspecific,pthread_setspecific@" QELT_OLD_GLIBC);
#undef QELT_OLD_GLIBC
#endif

namespace qelt {
namespace {

// The thread's temporary references, thread_state.temporary_count of them. The list is only
// appended to, and a closing scope cuts it back to its mark. The storage is kept for the
// thread's next calls and freed when the thread ends, by a thread-specific key. A thread_local
// with a destructor would need the C library's thread-exit hook (glibc 2.18) or the shared
// C++ runtime.
struct TemporaryList {
  PyObject** items = nullptr;
  std::size_t capacity = 0;
};

thread_local constinit TemporaryList temporaries;

void free_temporaries(void* items) noexcept {
  ::operator delete(items);
  // Another key's destructor, run after this one, may still make a call on this thread.
  if (static_cast<void*>(temporaries.items) == items) {
    temporaries = TemporaryList{};
  }
}

// The key, one for the process, made by the first growth on any thread. Keys are few
// (PTHREAD_KEYS_MAX), and a program or its libraries may have taken them all: then each
// growth that needs the key tries again, so that qelt works once one is free.
constexpr std::int64_t no_key = -1;
std::atomic<std::int64_t> freeing_key{no_key};

[[gnu::cold, gnu::noinline]] pthread_key_t made_freeing_key() {
  pthread_key_t key{};
  if (const int error = pthread_key_create(&key, free_temporaries); error != 0) {
    if (error == EAGAIN) {
      raise_fault(
          StaticText{"the process has no thread-specific key left (pthread_key_create: EAGAIN); qelt needs one to free "
                     "a thread's storage when the thread exits"});
    }
    throw std::bad_alloc();
  }
  // Threads of interpreters with locks of their own may race here: the first key stored wins.
  std::int64_t stored = no_key;
  if (!freeing_key.compare_exchange_strong(stored, key)) {
    pthread_key_delete(key);
    return static_cast<pthread_key_t>(stored);
  }
  return key;
}

// Twice the storage, as a vector grows, with the references moved over; the key then frees
// the new storage at thread exit.
[[gnu::cold, gnu::noinline]] void grow_temporaries() {
  const std::int64_t stored = freeing_key.load();
  const pthread_key_t key = stored == no_key ? made_freeing_key() : static_cast<pthread_key_t>(stored);
  const std::size_t count = detail::thread_state.temporary_count;
  const std::size_t capacity = count == 0 ? 1 : 2 * count;
  auto* items = static_cast<PyObject**>(::operator new(capacity * sizeof(PyObject*)));
  if (pthread_setspecific(key, static_cast<void*>(items)) != 0) {
    ::operator delete(static_cast<void*>(items));
    throw std::bad_alloc();
  }
  std::copy_n(temporaries.items, count, items);
  ::operator delete(static_cast<void*>(temporaries.items));
  temporaries = TemporaryList{items, capacity};
}

}  // namespace

namespace detail {

void refuse_prohibited_access(std::intptr_t count) {
  raise_fault(StaticText{count == -1 ? compatibility::access_during_traverse : compatibility::access_prohibited});
}

void release_temporaries(std::size_t mark) {
  // Released in place, so that closing a scope never allocates, and in the order they were
  // registered: the tail is reversed, then taken off the end one at a time, the list cut
  // before each release. Releasing can run Python code (a __del__) that opens scopes of its
  // own on this thread. Their marks lie above what is left here, so they register and release
  // only their own temporaries and leave the list as they found it.
  std::reverse(temporaries.items + mark, temporaries.items + thread_state.temporary_count);
  while (thread_state.temporary_count > mark) {
    PyObject* object = temporaries.items[--thread_state.temporary_count];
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
  if (detail::thread_state.temporary_count == temporaries.capacity) [[unlikely]] {
    grow_temporaries();
  }
  PyObject* borrowed = object.release();
  temporaries.items[detail::thread_state.temporary_count++] = borrowed;
  return ScopeBorrowed<PyObject*>(borrowed);
}

}  // namespace qelt
