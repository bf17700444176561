// Dropping a character that the end of a cut text cuts short.
#include "text/formatted_cut.hpp"

#include <algorithm>

namespace qelt {

#if PY_VERSION_HEX >= 0x030E0000
std::string_view without_cut_character(std::string_view bytes) noexcept {
  // A character is at most four bytes, so one cut short starts in the last three.
  const std::size_t last = std::min<std::size_t>(3, bytes.size());
  for (std::size_t back = 1; back <= last; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (lead < 0x80) {
      return bytes;
    }
    if (lead < 0xC0) {
      continue;
    }
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (back >= length) {
      // Complete, or a byte that starts no character.
      return bytes;
    }
    if (back >= 2) {
      // Only the second byte's range is narrowed. The decoder waits after 0xED for the
      // continuation of a surrogate too, which an error handler may take.
      const auto second = static_cast<unsigned char>(bytes[bytes.size() - back + 1]);
      const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      if (second < low || second > high) {
        return bytes;
      }
    }
    return bytes.substr(0, bytes.size() - back);
  }
  return bytes;
}
#endif

}  // namespace qelt
