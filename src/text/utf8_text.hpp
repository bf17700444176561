// Utf8Text, UTF-8 text borrowed from a Python object, and the lossy text of a str.
#pragma once

#include "python/ref.hpp"
#include "scope/call_scope.hpp"

#include <string_view>
#include <utility>

namespace qelt {

// UTF-8 text borrowed from a live Python object or a static, or from an object of its own
// (a str or bytes made for it) that it keeps alive. It never takes memory from C++.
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

// The UTF-8 text of a str, borrowed from the object when it has one. A str holding lone
// surrogates has none; each surrogate is then replaced by one U+FFFD for every byte of its
// maximal ill-formed subpart, three in all.
[[nodiscard]] Utf8Text lossy_text(PyObject* text);

}  // namespace qelt
