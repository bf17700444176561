// MessageText, the text of one message, built on the stack once a failure is certain.
#pragma once

#include "python/ref.hpp"
#include "text/kept_message.hpp"
#include "text/utf8_str.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace qelt {

// The UTF-8 text of one message, built once a failure is certain and then made into a str in
// one step: str, or str_replacing_ill_formed for bytes that may be ill-formed. A message of
// ordinary length is built on the stack. A longer one, with a very long name in it, takes
// memory from the interpreter's allocator, so that a refusal asks C++ for none. Made and
// dropped with the interpreter lock held.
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

  // The text built so far, valid while the message lives and is not appended to. Empty once
  // its memory could not be grown.
  [[nodiscard]] std::string_view text() const noexcept {
    return spilled_ == nullptr ? std::string_view(inline_.data(), inline_size_)
                               : std::string_view(spilled_.get(), spilled_size_);
  }
  // The message's str. Null, with the interpreter's MemoryError pending, when its memory could
  // not be grown. A text on the stack is checked no further than text() checks it.
  [[nodiscard]] Ref str() const {
    if (spilled_ != nullptr && spilled_.get() == &lost_) [[unlikely]] {
      return lost();
    }
    return made(utf8_str(text()));
  }
  [[nodiscard]] Ref str_replacing_ill_formed() const {
    if (spilled_ != nullptr && spilled_.get() == &lost_) [[unlikely]] {
      return lost();
    }
    return made(utf8_str_replacing_ill_formed(text()));
  }
  // Keeps the text in kept, if it is ASCII and fits there.
  void keep(KeptMessage& kept) const noexcept;

 private:
  // Where spilled_ points once the memory could not be grown: the text is lost.
  static inline char lost_ = 0;

  struct FreeMemory {
    void operator()(char* memory) const noexcept {
      if (memory != &lost_) {
        PyMem_Free(memory);
      }
    }
  };

  // Both kinds of str fault rather than return null. Saying so here lets the compiler drop a
  // caller's check for a lost text once it knows the text is not lost.
  [[gnu::always_inline]] static Ref made(Ref str) noexcept {
    if (str.get() == nullptr) {
      __builtin_unreachable();
    }
    return str;
  }

  // Appends to the text's own memory, which it takes once the inline buffer is outgrown.
  MessageText& spill(std::string_view text) noexcept;
  MessageText& append_number(std::uint64_t number) noexcept;
  [[nodiscard, gnu::cold]] static Ref lost() noexcept;

  // Left uninitialised: only the first inline_size_ bytes are ever read.
  std::array<char, 256> inline_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  // Once the text outgrew inline_, inline_size_ says it is full, and the whole text is here.
  std::size_t inline_size_ = 0;
  std::unique_ptr<char, FreeMemory> spilled_;
  std::size_t spilled_size_ = 0;
  std::size_t spilled_capacity_ = 0;
};

}  // namespace qelt
