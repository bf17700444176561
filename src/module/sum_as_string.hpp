// The function sum_as_string: its signature, doc and body.
#pragma once

#include "binding/call_path.hpp"
#include "values/decimal_str.hpp"

#include <cstdint>
#include <string_view>

namespace qelt {

struct SumAsString : Declared<"sum_as_string(a, b)"> {
  // Shown after the signature line, from which the interpreter derives __text_signature__.
  static constexpr std::string_view doc = "Formats the sum of two numbers as string.";
  // Unsigned arithmetic wraps modulo 2^64, which is the function's contract.
  static PyObject* body(std::uint64_t a, std::uint64_t b) noexcept { return new_decimal_str(a + b); }
};

}  // namespace qelt
