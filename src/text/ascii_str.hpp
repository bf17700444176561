// Strs of ASCII text, written in place, and texts checked to be ASCII when compiled.
#pragma once

#include "python/ref.hpp"

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace qelt {

// A new str of `length` ASCII characters, which write(char* data) puts in place. Decoding a
// text known to be ASCII would only copy it into such a str. A str made for the maximum
// character 127 is compact ASCII: its characters follow its header, and the interpreter reads
// none of them until the str is returned. Null, with the interpreter's MemoryError pending,
// when the str cannot be made; write then does not run. The interpreter keeps strs of its own
// for the empty text and each single character: a caller that must return those very objects,
// as PyUnicode_FromStringAndSize does, takes them from the interpreter instead.
template <class Write>
[[nodiscard, gnu::always_inline]] inline PyObject* ascii_str_in_place(std::size_t length, Write write) noexcept {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
  if (str != nullptr) [[likely]] {
    write(reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(str) + 1));
  }
  return str;
}

// A new str of a text known to be ASCII, copied in rather than decoded: the same str that
// utf8_str makes of it. For use where the interpreter is not expected to fail.
[[nodiscard]] Ref ascii_str(std::string_view text);

// Whether every byte is below 0x80.
[[nodiscard]] bool is_ascii(std::string_view text) noexcept;

// A text written in the source (a literal, or a constant view of one), checked to be ASCII
// when it is compiled. Functions that make a str of their text at once, such as the error
// factories, take it. A text known only at run time does not convert to it.
class AsciiLiteral {
 public:
  template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view>
  consteval AsciiLiteral(const Text& text)  // implicit, so that a literal converts
      : text_(text) {
    for (const char byte : text_) {
      if (static_cast<unsigned char>(byte) >= 0x80) {
        not_ascii();
      }
    }
  }

  [[nodiscard]] constexpr std::string_view view() const noexcept { return text_; }

 private:
  // Not constexpr: reaching it stops the compilation, at the literal that is not ASCII.
  static void not_ascii();

  std::string_view text_;
};

}  // namespace qelt
