// Strs made of UTF-8 text, well-formed or not.
#pragma once

#include "python/ref.hpp"

#include <string_view>

namespace qelt {

// The strs made of UTF-8 text; both are made where the interpreter is not expected to fail.

// A new str of well-formed UTF-8: copied into a str when it is ASCII, as most texts are, and
// decoded otherwise.
[[nodiscard]] Ref utf8_str(std::string_view text);

// A new str of bytes that may not be well-formed UTF-8, each maximal ill-formed subpart
// replaced by U+FFFD as the interpreter's "replace" error handler replaces it.
[[nodiscard]] Ref utf8_str_replacing_ill_formed(std::string_view bytes);

}  // namespace qelt
