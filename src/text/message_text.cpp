#include "text/message_text.hpp"

#include "text/ascii_str.hpp"

#include <charconv>

namespace qelt {

MessageText& MessageText::spill(std::string_view text) {
  if (spilled_.empty()) {
    spilled_.assign(inline_.data(), inline_size_);
    inline_size_ = inline_.size();
  }
  spilled_.append(text);
  return *this;
}

MessageText& MessageText::append_number(std::uint64_t number) {
  std::array<char, 20> digits{};
  const std::to_chars_result written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  return *this << std::string_view(digits.data(), written.ptr);
}

void MessageText::keep(KeptMessage& kept) const noexcept {
  const std::string_view message = text();
  if (message.size() <= kept.text_.size() && is_ascii(message)) {
    std::memcpy(kept.text_.data(), message.data(), message.size());
    kept.size_ = message.size();
  }
}

}  // namespace qelt
