// Growing a message past its inline buffer, and keeping it.
#include "text/message_text.hpp"

#include "text/ascii_str.hpp"

#include <algorithm>
#include <charconv>

namespace qelt {

MessageText& MessageText::spill(std::string_view text) noexcept {
  if (spilled_.get() == &lost_) {
    return *this;
  }
  const bool first = spilled_ == nullptr;
  // Read before inline_size_ is overwritten below, since on the first spill it is the only record
  // of how many inline bytes to move.
  const std::size_t kept = first ? inline_size_ : spilled_size_;
  const std::size_t size = kept + text.size();
  inline_size_ = inline_.size();
  if (size > spilled_capacity_) {
    // Doubling keeps repeated appends from reallocating each time: 250 inline bytes plus 10 take
    // exactly 260, and 5 more then grow it to 520.
    const std::size_t capacity = std::max(size, 2 * spilled_capacity_);
    char* const grown = static_cast<char*>(PyMem_Realloc(spilled_.get(), capacity));
    if (grown == nullptr) [[unlikely]] {
      // The inline buffer stays full, so that nothing more is appended.
      spilled_.reset(&lost_);
      spilled_size_ = 0;
      spilled_capacity_ = 0;
      return *this;
    }
    // Without the release, reset would free the old pointer a second time.
    static_cast<void>(spilled_.release());  // moved, or freed, by the reallocation
    spilled_.reset(grown);
    spilled_capacity_ = capacity;
  }
  // Later growth needs no such copy, as the reallocation preserves the contents.
  if (first) {
    std::memcpy(spilled_.get(), inline_.data(), kept);
    spilled_size_ = kept;
  }
  std::memcpy(spilled_.get() + spilled_size_, text.data(), text.size());
  spilled_size_ += text.size();
  return *this;
}

MessageText& MessageText::append_number(std::uint64_t number) noexcept {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run
  // out of room.
  std::array<char, 20> digits{};
  const std::to_chars_result written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  return *this << std::string_view(digits.data(), written.ptr);
}

Ref MessageText::lost() noexcept {
  PyErr_NoMemory();
  return {};
}

void MessageText::keep(KeptMessage& kept) const noexcept {
  const std::string_view message = text();
  // A text too long or not ASCII leaves kept untouched; a lost one has size 0, so kept reads as
  // empty.
  if (message.size() <= kept.text_.size() && is_ascii(message)) {
    std::memcpy(kept.text_.data(), message.data(), message.size());
    kept.size_ = message.size();
  }
}

}  // namespace qelt
