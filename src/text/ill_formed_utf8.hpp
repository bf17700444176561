#pragma once

#include <string>
#include <string_view>

namespace qelt {

// Replaces each maximal ill-formed subpart of the bytes with U+FFFD, as the interpreter's
// "replace" error handler does.
[[nodiscard]] std::string replace_ill_formed_utf8(std::string_view bytes);

}  // namespace qelt
