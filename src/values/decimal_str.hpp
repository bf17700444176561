// The decimal text of an unsigned 64-bit integer as a new str.
#pragma once

#include "process/process_cell.hpp"
#include "python/ref.hpp"
#include "text/ascii_str.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace qelt {

namespace detail {

inline constexpr std::size_t max_decimal_digits = std::numeric_limits<std::uint64_t>::digits10 + 1;

// The interpreter's cached one-character strs of the ten digits: the very objects that
// PyUnicode_FromStringAndSize returns for them. They are immortal, so keeping them costs
// nothing. Each is looked up on first need.
inline constinit std::array<ProcessCell, 10> digit_strs{};

// Looks up the str of the digit and keeps it. Null, with the interpreter's MemoryError
// pending, when it cannot be had. Out of line, so that it takes no room in the caller.
[[gnu::noinline]] inline PyObject* first_digit_str(std::uint64_t digit) noexcept {
  Ref made = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>('0' + digit)));
  return made ? digit_strs[digit].fill(std::move(made)) : nullptr;
}

}  // namespace detail

// How many decimal digits the value has: its bit width gives the count to within one.
[[nodiscard]] inline std::size_t decimal_digit_count(std::uint64_t value) noexcept {
  static constexpr std::array<std::uint64_t, detail::max_decimal_digits> powers = [] {
    std::array<std::uint64_t, detail::max_decimal_digits> table{};
    std::uint64_t power = 1;
    for (std::uint64_t& entry : table) {
      entry = power;
      power *= 10;  // wraps after the last entry, which is never used
    }
    return table;
  }();
  // 1233 / 4096 is just above log10(2).
  const std::size_t estimate = (static_cast<std::size_t>(std::bit_width(value)) * 1233) >> 12;
  return estimate + (value >= powers[estimate] ? 1 : 0);
}

// Writes the value in decimal backwards from end, two digits at a time. The benchmark's peers
// write digits the same way (bench/peers/common/u64_text.h, the hand-tuned version), so that
// they differ from qelt in their binding only: a change here belongs there too.
inline void write_decimal(std::uint64_t value, char* end) noexcept {
  constexpr std::string_view pairs =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (value >= 100) {
    const std::size_t pair = 2 * static_cast<std::size_t>(value % 100);
    value /= 100;
    *--end = pairs[pair + 1];
    *--end = pairs[pair];
  }
  if (value >= 10) {
    const std::size_t pair = 2 * static_cast<std::size_t>(value);
    *--end = pairs[pair + 1];
    *--end = pairs[pair];
  } else {
    *--end = static_cast<char>('0' + value);
  }
}

// The value's decimal text as a new str, the same as PyUnicode_FromStringAndSize makes from
// the digits (for a single digit, the interpreter's own str). The digits are written straight
// into the str. Null, with the interpreter's MemoryError pending, when the str cannot be made.
// It registers nothing and cannot fault, so it needs no call scope.
[[nodiscard, gnu::always_inline]] inline PyObject* new_decimal_str(std::uint64_t value) noexcept {
  if (value < detail::digit_strs.size()) {
    PyObject* digit = detail::digit_strs[value].get();
    if (digit == nullptr) [[unlikely]] {
      digit = detail::first_digit_str(value);
      if (digit == nullptr) {
        return nullptr;
      }
    }
    return Py_NewRef(digit);
  }
  const std::size_t count = decimal_digit_count(value);
  return ascii_str_in_place(count, [=](char* data) { write_decimal(value, data + count); });
}

}  // namespace qelt
