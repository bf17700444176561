#pragma once

#include "python/ref.hpp"
#include "scope/call_scope.hpp"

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

// The UTF-8 text of a str, borrowed from the object when it has one; a str holding lone
// surrogates has none, and each of them is replaced by U+FFFD for every byte of its maximal
// ill-formed subpart.
[[nodiscard]] Utf8Text lossy_text(PyObject* text);

}  // namespace qelt
