#include "text/text.hpp"

#include "process/interned_name.hpp"
#include "python/api_call.hpp"
#include "scope/call_scope.hpp"
#include "text/ascii_str.hpp"

#include <algorithm>
#include <charconv>

namespace qelt {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

constinit InternedName qualname_attribute{"__qualname__"};

// The length of the well-formed sequence at the start of bytes, or 0 with the length of the
// maximal subpart to replace in ill_formed.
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

// Whether every byte is below 0x80, read eight at a time.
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

}  // namespace

Ref ascii_str(std::string_view text) {
  // The interpreter returns strs of its own for the empty text and for one character.
  if (text.size() <= 1) {
    return new_str(text);
  }
  return must_succeed(new_ascii_str(text.size(), [text](char* data) { std::memcpy(data, text.data(), text.size()); }));
}

std::string replace_ill_formed_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t ill_formed = 0;
    if (const std::size_t length = well_formed_prefix(bytes, ill_formed); length != 0) {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      text.append(replacement_character);
      bytes.remove_prefix(ill_formed);
    }
  }
  return text;
}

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

std::string_view MessageText::view() const noexcept {
  return spilled_.empty() ? std::string_view(inline_.data(), inline_size_) : std::string_view(spilled_);
}

Ref MessageText::str() const {
  const std::string_view text = view();
  // A message is ASCII unless a name in it is not.
  return is_ascii(text) ? ascii_str(text) : new_str(text);
}

void MessageText::keep(KeptMessage& kept) const noexcept {
  const std::string_view text = view();
  if (text.size() <= kept.text_.size() && is_ascii(text)) {
    std::memcpy(kept.text_.data(), text.data(), text.size());
    kept.size_ = text.size();
  }
}

Ref KeptMessage::str() const { return ascii_str(std::string_view(text_.data(), size_)); }

Ref MessageText::str_replacing_ill_formed() const {
  const std::string_view text = view();
  return must_succeed(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

ScopeBorrowed<PyObject*> temporary_str(const OpenScope& scope, std::string_view text) {
  return register_temporary(scope, new_str(text));
}

Utf8Text lossy_text(PyObject* text) {
  if (std::string_view utf8; read_utf8(text, utf8)) [[likely]] {
    return Utf8Text(utf8);
  }
  discard_pending_exception();
  const Ref encoded = must_succeed(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  const std::string_view bytes(PyBytes_AsString(encoded.get()), static_cast<std::size_t>(PyBytes_Size(encoded.get())));
  return Utf8Text(replace_ill_formed_utf8(bytes));
}

std::optional<ScopeBorrowed<std::string_view>> type_qualname(const OpenScope& scope, PyObject* type) {
  Ref value = Ref::steal(PyObject_GetAttr(type, qualname_attribute.get().get()));
  if (!value) {
    discard_pending_exception();
    return std::nullopt;
  }
  if (!PyUnicode_Check(value.get())) {
    return std::nullopt;
  }
  std::string_view text;
  if (!read_utf8(value.get(), text)) {
    discard_pending_exception();
    return std::nullopt;
  }
  // The text lies in the str, which the scope keeps from here on.
  return register_temporary(scope, std::move(value)).derive([text](PyObject* /*str*/) { return text; });
}

// Each part's repr(), or a placeholder when it has none.
std::string debug_text(PyObject* exception) {
  const auto repr_text = [](PyObject* object) -> std::string {
    if (object == nullptr) {
      return "None";
    }
    const Ref repr = Ref::steal(PyObject_Repr(object));
    if (!repr) {
      discard_pending_exception();
      return "<unrepresentable object>";
    }
    return std::string(lossy_text(repr.get()).view());
  };
  const Ref traceback = Ref::steal(PyException_GetTraceback(exception));
  std::string text = repr_text(exception);
  text += " [type ";
  text += repr_text(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  text += "; traceback ";
  text += repr_text(traceback.get());
  text += "]";
  return text;
}

}  // namespace qelt
