#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qelt {

// A message composed once and kept, for a refusal that always gives the same one: each later
// refusal only copies its text into a str of its own (ascii_str). Empty until a MessageText is
// kept in it, which keeps an ASCII text that fits and leaves any other empty.
class KeptMessage {
 public:
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // The kept text, ASCII; empty while nothing is kept.
  [[nodiscard]] std::string_view text() const noexcept { return {text_.data(), size_}; }

 private:
  friend class MessageText;
  std::array<char, 120> text_{};
  // A full word, not a byte: with a size the compiler knows is small, it would copy the text
  // with a rep-prefixed move, which starts slowly on many processors.
  std::size_t size_ = 0;
};

}  // namespace qelt
