// The worked examples of docs/adding-a-function.md, declared as a function of the module is.
#pragma once

#include "binding/call_path.hpp"
#include "values/decimal_str.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qelt::probe {

// [scaled_sum]
// a is positional-only, b optional, factor keyword-only and required. An optional parameter
// is a std::optional: empty when the call leaves it out or passes None.
struct ScaledSum : Declared<"scaled_sum(a, /, b=None, *, factor)"> {
  static constexpr std::string_view doc = "Multiplies the sum of a and b (0 when left out) by factor.";
  static PyObject* body(std::uint64_t a, std::optional<std::uint64_t> b, std::uint64_t factor) noexcept {
    return new_decimal_str((a + b.value_or(0)) * factor);
  }
};
// [scaled_sum]

// [difference]
// A body that may refuse returns a Refusable: its result, or a Refusal whose message shows the
// values it refused. The interpreter formats them when the refusal is raised.
struct Difference : Declared<"difference(a, b)"> {
  static constexpr std::string_view doc = "The difference a - b, refused when b exceeds a.";
  static Refusable body(std::uint64_t a, std::uint64_t b) noexcept {
    if (b > a) {
      return std::unexpected(Refusal::with_values<"difference() needs b <= a, got {} and {}">(&PyExc_ValueError, a, b));
    }
    return new_decimal_str(a - b);
  }
};
// [difference]

}  // namespace qelt::probe
