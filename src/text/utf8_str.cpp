// Making strs of UTF-8 text.
#include "text/utf8_str.hpp"

#include "python/api_call.hpp"
#include "text/ascii_str.hpp"

namespace qelt {

Ref utf8_str(std::string_view text) {
  if (is_ascii(text)) {
    return ascii_str(text);
  }
  // Decodes strictly: a stray 0xFF would make the call fail with UnicodeDecodeError, so the caller
  // must pass well-formed text.
  return must_succeed(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref utf8_str_replacing_ill_formed(std::string_view bytes) {
  // The bytes 61 FF 62 become "a", U+FFFD, "b" instead of failing.
  return must_succeed(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

}  // namespace qelt
