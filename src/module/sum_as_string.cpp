#include "module/sum_as_string.hpp"

#include "binding/binder.hpp"
#include "binding/call_path.hpp"
#include "values/decimal_str.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace qelt {
namespace {

constexpr std::array<std::string_view, 2> parameter_names{"a", "b"};

constexpr SignatureDef signature{
    .function = "sum_as_string",
    .positional = parameter_names,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 2,
};

struct SumAsString : FixedSignature<signature> {
  // After the signature line "sum_as_string(a, b)", from which the interpreter derives
  // __text_signature__.
  static constexpr std::string_view doc = "Formats the sum of two numbers as string.";
  // Unsigned arithmetic wraps modulo 2^64, which is the function's contract.
  static PyObject* body(std::uint64_t a, std::uint64_t b) noexcept { return new_decimal_str(a + b); }
};

}  // namespace
}  // namespace qelt

QELT_DEFINE_FUNCTION_RECORD(qelt::sum_as_string_record, qelt::SumAsString);
