// Making strs of ASCII text, and checking that a text is ASCII.
#include "text/ascii_str.hpp"

#include "python/api_call.hpp"

#include <cstdint>
#include <cstring>

namespace qelt {

Ref ascii_str(std::string_view text) {
  // The interpreter returns strs of its own for the empty text and for one character.
  if (text.size() <= 1) {
    return must_succeed(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }
  return must_succeed(
      ascii_str_in_place(text.size(), [text](char* data) { std::memcpy(data, text.data(), text.size()); }));
}

// Read eight bytes at a time.
bool is_ascii(std::string_view text) noexcept {
  constexpr std::uint64_t high_bits = 0x8080808080808080U;
  constexpr std::size_t word_size = sizeof(std::uint64_t);
  const auto word_at = [&](std::size_t index) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + index, word_size);
    return word;
  };
  std::uint64_t seen = 0;
  if (text.size() < word_size) {
    for (const char byte : text) {
      seen |= static_cast<unsigned char>(byte);
    }
    return (seen & high_bits) == 0;
  }
  // The last word overlaps the words before it rather than leave bytes to read one by one.
  seen = word_at(text.size() - word_size);
  for (std::size_t index = 0; index + word_size <= text.size(); index += word_size) {
    seen |= word_at(index);
  }
  return (seen & high_bits) == 0;
}

}  // namespace qelt
