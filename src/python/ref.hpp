// Ref, the owner of one strong reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qelt {

// Owns one strong reference to a Python object. Borrowed references stay plain PyObject*.
class Ref {
 public:
  Ref() noexcept = default;

  // Takes over a reference the caller already owns (may be null).
  [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }

  // Takes a new reference to a borrowed object.
  [[nodiscard]] static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  [[nodiscard]] explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller, leaving this owner empty.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  // Releases the reference now, leaving this owner empty. Unlike the destructor, it lets the
  // interpreter's ending of the thread pass (thread_exit.hpp): for a reference that may be the
  // last to an object of the program's, whose release can run Python code (a __del__).
  void drop() { Py_XDECREF(std::exchange(object_, nullptr)); }

  // Gives the reference up without releasing it, for a thread the interpreter is ending
  // (thread_exit.hpp).
  void abandon() noexcept { object_ = nullptr; }

  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace qelt
