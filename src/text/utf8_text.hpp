#pragma once

#include "python/ref.hpp"
#include "scope/call_scope.hpp"

#include <string_view>
#include <utility>

namespace qelt {

// UTF-8 text borrowed from a live Python object or a static, or from an object of its own that
// it keeps alive (a str or bytes made for it), so that it never takes memory of C++'s own.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view borrowed) noexcept : text_(borrowed) {}
  // The text, which owner holds.
  Utf8Text(Ref owner, std::string_view text) noexcept : owner_(std::move(owner)), text_(text) {}

  [[nodiscard]] std::string_view view() const noexcept QELT_LIFETIMEBOUND { return text_; }

 private:
  Ref owner_;
  std::string_view text_;
};

// The UTF-8 text of a str, borrowed from the object when it has one; a str holding lone
// surrogates has none, and each of them is replaced by U+FFFD for every byte of its maximal
// ill-formed subpart.
[[nodiscard]] Utf8Text lossy_text(PyObject* text);

}  // namespace qelt
