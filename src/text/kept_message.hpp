// KeptMessage, a refusal's message composed once and kept.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qelt {

// A message composed once and kept, for a refusal whose message never changes. Each later
// refusal only copies the text into a str of its own (ascii_str). It is empty until a
// MessageText is kept in it; only an ASCII text that fits is kept.
class KeptMessage {
 public:
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // The kept text, ASCII; empty while nothing is kept.
  [[nodiscard]] std::string_view text() const noexcept { return {text_.data(), size_}; }

 private:
  friend class MessageText;
  std::array<char, 120> text_{};
  // A full word, not a byte. With a size it knows to be small, the compiler would copy the
  // text with a rep-prefixed move, which starts slowly on many processors.
  std::size_t size_ = 0;
};

}  // namespace qelt
