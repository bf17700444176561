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
static_assert(checked_signature(signature));

struct SumAsString : FixedSignature<signature> {
  // Unsigned arithmetic wraps modulo 2^64, which is the function's contract.
  static PyObject* body(std::uint64_t a, std::uint64_t b) noexcept { return new_decimal_str(a + b); }
};

// The embedded signature line lets the interpreter derive __text_signature__ "(a, b)".
constexpr char name_text[] = "sum_as_string";
constexpr char doc_text[] = "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.";

}  // namespace

constinit const FunctionRecord sum_as_string_method = CallPath<SumAsString>::record(
    std::string_view(name_text, sizeof name_text), std::string_view(doc_text, sizeof doc_text));

}  // namespace qelt
