// A string literal kept as a template argument, so that it can be read at compile time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace qelt {

// Written as a literal where a template takes one: Declared<"f(a, b)">.
template <std::size_t size>
struct TemplateText {
  // Implicit, so that a string literal can be the argument.
  consteval TemplateText(const char (&text)[size]) noexcept {  // NOLINT(google-explicit-constructor)
    std::copy_n(text, size, characters.begin());
  }
  [[nodiscard]] constexpr std::string_view view() const noexcept { return {characters.data(), size - 1}; }

  std::array<char, size> characters{};
};

}  // namespace qelt
