// The interpreter's cut of a text at a precision, as its "%.200s" makes it.
#pragma once

#include "python/ref.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qelt {

#if PY_VERSION_HEX >= 0x030E0000
// The bytes without a character that their end cuts short: a lead byte and the continuation
// bytes that could still follow it, which the interpreter's decoder waits on for more input.
[[nodiscard]] std::string_view without_cut_character(std::string_view bytes) noexcept;
#endif

// What the interpreter's "%.{precision}s" puts in a message for a NUL-terminated text, before
// it decodes the bytes with "replace". From 3.14 on, a character cut at the precision is
// dropped. Before, its bytes were decoded into U+FFFD.
[[nodiscard]] inline std::string_view formatted_cut(const char* text, std::size_t precision) noexcept {
  const std::string_view cut(text, ::strnlen(text, precision));
#if PY_VERSION_HEX >= 0x030E0000
  if (cut.size() == precision) {
    return without_cut_character(cut);
  }
#endif
  return cut;
}

}  // namespace qelt
