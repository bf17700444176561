// Replacing ill-formed UTF-8 with U+FFFD, as the interpreter's "replace" handler does.
#pragma once

#include <cstddef>
#include <string_view>

namespace qelt {

namespace detail {

// The length of the well-formed sequence at the start of bytes. If there is none, 0, and
// ill_formed gets the length of the maximal subpart to replace.
[[nodiscard]] std::size_t well_formed_prefix(std::string_view bytes, std::size_t& ill_formed) noexcept;

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace detail

// Replaces each maximal ill-formed subpart of the bytes with U+FFFD, as the interpreter's
// "replace" error handler does. Each piece of the result goes to append(std::string_view), in
// order, so that the caller decides where the text goes. lossy_text, for one, counts the
// pieces first and then writes them into memory of the interpreter's, never C++'s.
template <class Append>
void replace_ill_formed_utf8(std::string_view bytes, Append append) {
  while (!bytes.empty()) {
    std::size_t ill_formed = 0;
    if (const std::size_t length = detail::well_formed_prefix(bytes, ill_formed); length != 0) {
      append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      append(detail::replacement_character);
      bytes.remove_prefix(ill_formed);
    }
  }
}

}  // namespace qelt
