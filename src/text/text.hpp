#pragma once

#include "python/api_call.hpp"
#include "scope/call_scope.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qelt {

// UTF-8 text that is either borrowed (a view into a live Python object or a static) or owned.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view borrowed) noexcept : text_(borrowed) {}
  explicit Utf8Text(std::string owned) noexcept : text_(std::move(owned)) {}

  [[nodiscard]] std::string_view view() const noexcept QELT_LIFETIMEBOUND {
    return std::visit([](const auto& text) { return std::string_view(text); }, text_);
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

// Reads the UTF-8 text of a str (or of an instance of a subclass) into text, borrowed from the
// object; false, with the interpreter's error pending, when it has none (a str holding lone
// surrogates). The compact ASCII strs that the interpreter makes for identifiers and most texts
// hold that text as their own data, which is read without a call. Written into a view of the
// caller's rather than returned as an optional, which g++ would keep in memory.
[[nodiscard, gnu::always_inline]] inline bool read_utf8(PyObject* str, std::string_view& text) noexcept {
  if (PyUnicode_IS_COMPACT_ASCII(str)) [[likely]] {
    text = std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) {
    return false;
  }
  text = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// The UTF-8 text of a str, borrowed from the object when it has one; a str holding lone
// surrogates has none, and each of them is replaced by U+FFFD for every byte of its maximal
// ill-formed subpart.
[[nodiscard]] Utf8Text lossy_text(PyObject* text);

// Replaces each maximal ill-formed subpart of the bytes with U+FFFD.
[[nodiscard]] std::string replace_ill_formed_utf8(std::string_view bytes);

#if PY_VERSION_HEX >= 0x030E0000
// The bytes less a character that their end cuts short: a lead byte and the continuations that
// could still follow it, which the interpreter's decoder leaves for more input.
[[nodiscard]] std::string_view without_cut_character(std::string_view bytes) noexcept;
#endif

// What the interpreter's "%.{precision}s" puts in a message of a NUL-terminated text, before
// decoding it with "replace". From 3.14 a character cut at the precision is dropped; before,
// its bytes were decoded, into U+FFFD.
[[nodiscard]] inline std::string_view formatted_cut(const char* text, std::size_t precision) noexcept {
  const std::string_view cut(text, ::strnlen(text, precision));
#if PY_VERSION_HEX >= 0x030E0000
  if (cut.size() == precision) {
    return without_cut_character(cut);
  }
#endif
  return cut;
}

// The __qualname__ of a type as text, when it can be read and is a str with UTF-8 text; the
// lookup's own failure is discarded. Reading it can run Python code (a metaclass's
// __getattribute__).
[[nodiscard]] std::optional<ScopeBorrowed<std::string_view>> type_qualname(const OpenScope& scope, PyObject* type);

// An exception's value, type and traceback as text, for the messages of internal faults.
[[nodiscard, gnu::cold]] std::string debug_text(PyObject* exception);

// A new str of the UTF-8 text, made where the interpreter is not expected to fail.
[[nodiscard]] inline Ref new_str(std::string_view text) {
  return must_succeed(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A new str of a text known to be ASCII, copied into it rather than decoded: the same str
// new_str makes of it. Made where the interpreter is not expected to fail.
[[nodiscard]] Ref ascii_str(std::string_view text);

// A new str of the text, registered as a temporary of the call scope; made where the
// interpreter is not expected to fail.
[[nodiscard]] ScopeBorrowed<PyObject*> temporary_str(const OpenScope& scope, std::string_view text);

// A message composed once and kept, for a refusal that always gives the same one: each later
// refusal only copies it into a str of its own. Empty until a MessageText is kept in it, which
// keeps an ASCII text that fits and leaves any other empty.
class KeptMessage {
 public:
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // The message as a new str; the message must not be empty.
  [[nodiscard]] Ref str() const;

 private:
  friend class MessageText;
  std::array<char, 120> text_{};
  // A full word, not a byte: with a size the compiler knows is small, it would copy the text
  // with a rep-prefixed move, which starts slowly on many processors.
  std::size_t size_ = 0;
};

// The UTF-8 text of one message, built once a failure is certain and then made into a str in
// one step. A message of ordinary length is built on the stack; only a longer one (a very long
// name in it) takes memory of its own.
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

  // The text as a new str; it must be well-formed UTF-8.
  [[nodiscard]] Ref str() const;
  // Keeps the text in kept, if it is ASCII and fits there.
  void keep(KeptMessage& kept) const noexcept;
  // The same, with each ill-formed part replaced by U+FFFD as the interpreter's "replace"
  // error handler replaces it.
  [[nodiscard]] Ref str_replacing_ill_formed() const;

 private:
  [[nodiscard]] std::string_view view() const noexcept;
  // Appends to the text's own memory, which it takes once the inline buffer is outgrown.
  MessageText& spill(std::string_view text);
  MessageText& append_number(std::uint64_t number);

  // Left uninitialised: only the first inline_size_ bytes are ever read.
  std::array<char, 256> inline_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t inline_size_ = 0;
  std::string spilled_;  // the whole text, once it outgrew inline_; never empty then
};

}  // namespace qelt
