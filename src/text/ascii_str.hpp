#pragma once

#include "python/ref.hpp"

#include <cstddef>

namespace qelt {

// A new str of length ASCII characters whose text write(char* data) puts in place: decoding a
// text that is known to be ASCII would only copy it into such a str. A str made for the maximum
// character 127 is compact ASCII, its characters right after its header, and the interpreter
// reads nothing of them until the str is returned. Null, with the interpreter's MemoryError
// pending, when the str cannot be made; write runs only on a str made. The interpreter keeps
// strs of its own for the empty text and for each single character, which callers that must
// return those very objects (as PyUnicode_FromStringAndSize does) take from it instead.
template <class Write>
[[nodiscard, gnu::always_inline]] inline PyObject* new_ascii_str(std::size_t length, Write write) noexcept {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
  if (str != nullptr) [[likely]] {
    write(reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(str) + 1));
  }
  return str;
}

}  // namespace qelt
