// The lossy UTF-8 text of a str that may hold lone surrogates.
#include "text/utf8_text.hpp"

#include "python/api_call.hpp"
#include "text/ill_formed_utf8.hpp"
#include "text/read_utf8.hpp"

#include <cstring>

namespace qelt {

Utf8Text lossy_text(PyObject* text) {
  if (std::string_view utf8; read_utf8(text, utf8)) [[likely]] {
    return Utf8Text(utf8);
  }
  discard_pending_exception();
  const Ref encoded = must_succeed(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  const std::string_view bytes(PyBytes_AsString(encoded.get()), static_cast<std::size_t>(PyBytes_Size(encoded.get())));
  // Measured first, so that the text is written once into a bytes object of its size.
  std::size_t size = 0;
  replace_ill_formed_utf8(bytes, [&](std::string_view piece) { size += piece.size(); });
  Ref replaced = must_succeed(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  char* const data = PyBytes_AS_STRING(replaced.get());
  std::size_t written = 0;
  replace_ill_formed_utf8(bytes, [&](std::string_view piece) {
    std::memcpy(data + written, piece.data(), piece.size());
    written += piece.size();
  });
  return {std::move(replaced), std::string_view(data, size)};
}

}  // namespace qelt
