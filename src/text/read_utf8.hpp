// Reading the UTF-8 text of a str, without a call for compact ASCII strs.
#pragma once

#include "python/ref.hpp"

#include <cstddef>
#include <string_view>

namespace qelt {

// Reads the UTF-8 text of a str, or of a str subclass, into text, borrowed from the object.
// False, with the interpreter's error pending, when it has none (a str holding lone
// surrogates). The compact ASCII strs that the interpreter makes for identifiers and most
// texts hold that text as their own data, which is read without a call. The text is written
// into the caller's view rather than returned as an optional, which g++ would keep in memory.
[[nodiscard, gnu::always_inline]] inline bool read_utf8(PyObject* str, std::string_view& text) noexcept {
  if (PyUnicode_IS_COMPACT_ASCII(str)) [[likely]] {
    text = std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) {
    return false;
  }
  text = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace qelt
