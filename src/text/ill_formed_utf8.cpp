// Finding the well-formed UTF-8 sequence at the start of some bytes.
#include "text/ill_formed_utf8.hpp"

#include <cstddef>

namespace qelt::detail {

std::size_t well_formed_prefix(std::string_view bytes, std::size_t& ill_formed) noexcept {
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    ill_formed = 1;
    return 0;
  }
  // Only the second byte has a narrowed range; the rest are plain continuation bytes.
  for (std::size_t index = 1; index < length; ++index) {
    const bool in_range =
        index < bytes.size() && byte(index) >= (index == 1 ? low : 0x80) && byte(index) <= (index == 1 ? high : 0xBF);
    if (!in_range) {
      ill_formed = index;
      return 0;
    }
  }
  return length;
}

}  // namespace qelt::detail
