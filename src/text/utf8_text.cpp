#include "text/utf8_text.hpp"

#include "python/api_call.hpp"
#include "text/ill_formed_utf8.hpp"
#include "text/read_utf8.hpp"

namespace qelt {

Utf8Text lossy_text(PyObject* text) {
  if (std::string_view utf8; read_utf8(text, utf8)) [[likely]] {
    return Utf8Text(utf8);
  }
  discard_pending_exception();
  const Ref encoded = must_succeed(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  const std::string_view bytes(PyBytes_AsString(encoded.get()), static_cast<std::size_t>(PyBytes_Size(encoded.get())));
  return Utf8Text(replace_ill_formed_utf8(bytes));
}

}  // namespace qelt
