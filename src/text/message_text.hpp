#pragma once

#include "text/kept_message.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qelt {

// The UTF-8 text of one message, built once a failure is certain and then made into a str in
// one step (utf8_str, or utf8_str_replacing_ill_formed for bytes that may be ill-formed). A
// message of ordinary length is built on the stack; only a longer one (a very long name in it)
// takes memory of its own.
class MessageText {
 public:
  MessageText() = default;
  MessageText(const MessageText&) = delete;
  MessageText& operator=(const MessageText&) = delete;

  // Inlined, so that appending a literal, as most appends do, copies a known number of bytes.
  [[gnu::always_inline]] MessageText& operator<<(std::string_view text) {
    // Once the text has spilled, inline_size_ says the buffer is full, so only an empty text passes.
    if (text.size() <= inline_.size() - inline_size_) [[likely]] {
      std::memcpy(inline_.data() + inline_size_, text.data(), text.size());
      inline_size_ += text.size();
      return *this;
    }
    return spill(text);
  }
  [[gnu::always_inline]] MessageText& operator<<(std::uint64_t number) {
    // Most counts in messages are one digit.
    if (number < 10) [[likely]] {
      const char digit = static_cast<char>('0' + number);
      return *this << std::string_view(&digit, 1);
    }
    return append_number(number);
  }

  // The text built so far, valid while the message lives and is not appended to.
  [[nodiscard]] std::string_view text() const noexcept {
    return spilled_.empty() ? std::string_view(inline_.data(), inline_size_) : std::string_view(spilled_);
  }
  // Keeps the text in kept, if it is ASCII and fits there.
  void keep(KeptMessage& kept) const noexcept;

 private:
  // Appends to the text's own memory, which it takes once the inline buffer is outgrown.
  MessageText& spill(std::string_view text);
  MessageText& append_number(std::uint64_t number);

  // Left uninitialised: only the first inline_size_ bytes are ever read.
  std::array<char, 256> inline_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t inline_size_ = 0;
  std::string spilled_;  // the whole text, once it outgrew inline_; never empty then
};

}  // namespace qelt
