// Functions with typed bodies, one per shape of signature the binder accepts, defined as
// sum_as_string is: a fixed signature, a body of C++ values, and a record defined through
// QELT_DEFINE_FUNCTION_RECORD. Each body returns the tuple of the values it was given (None for
// an optional argument left out), so that a test can set them beside the arguments of a Python
// function of the same signature.

#include "probe.hpp"

#include "binding/call_path.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qelt::probe {

extern const FunctionRecord typed_one_record;
extern const FunctionRecord typed_none_record;
extern const FunctionRecord typed_opt_record;
extern const FunctionRecord typed_po_record;
extern const FunctionRecord typed_kw_record;
extern const FunctionRecord typed_kwonly_record;
extern const FunctionRecord typed_div_record;

namespace {

PyObject* value_object(std::uint64_t value) noexcept { return PyLong_FromUnsignedLongLong(value); }
PyObject* value_object(std::optional<std::uint64_t> value) noexcept {
  return value ? value_object(*value) : Py_NewRef(Py_None);
}

// The tuple of the values, or null with the interpreter's error pending.
template <class... Values>
PyObject* values_tuple(Values... values) noexcept {
  PyObject* items[] = {value_object(values)..., nullptr};
  PyObject* tuple = nullptr;
  bool made = true;
  for (std::size_t index = 0; index < sizeof...(Values); ++index) {
    made = made && items[index] != nullptr;
  }
  if (made) {
    tuple = PyTuple_New(sizeof...(Values));
  }
  for (std::size_t index = 0; index < sizeof...(Values); ++index) {
    if (tuple != nullptr) {
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(index), items[index]);
    } else {
      Py_XDECREF(items[index]);
    }
  }
  return tuple;
}

using u64 = std::uint64_t;
using maybe_u64 = std::optional<std::uint64_t>;

// typed_one(x)
constexpr std::array<std::string_view, 1> one_names{"x"};
constexpr SignatureDef one_signature{
    .function = "typed_one",
    .positional = one_names,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 1,
};
struct TypedOne : FixedSignature<one_signature> {
  static constexpr std::string_view doc = "One parameter.";
  static PyObject* body(u64 x) noexcept { return values_tuple(x); }
};

// typed_none()
constexpr SignatureDef none_signature{
    .function = "typed_none",
    .positional = {},
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 0,
};
struct TypedNone : FixedSignature<none_signature> {
  static constexpr std::string_view doc = "No parameter.";
  static PyObject* body() noexcept { return values_tuple(); }
};

// typed_opt(x, y=None)
constexpr std::array<std::string_view, 2> opt_names{"x", "y"};
constexpr SignatureDef opt_signature{
    .function = "typed_opt",
    .positional = opt_names,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 1,
};
struct TypedOpt : FixedSignature<opt_signature> {
  static constexpr std::string_view doc = "An optional parameter.";
  static PyObject* body(u64 x, maybe_u64 y) noexcept { return values_tuple(x, y); }
};

// typed_po(x, y, /, z=None)
constexpr std::array<std::string_view, 3> po_names{"x", "y", "z"};
constexpr SignatureDef po_signature{
    .function = "typed_po",
    .positional = po_names,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 2,
    .required_positional = 2,
};
struct TypedPo : FixedSignature<po_signature> {
  static constexpr std::string_view doc = "Positional-only parameters.";
  static PyObject* body(u64 x, u64 y, maybe_u64 z) noexcept { return values_tuple(x, y, z); }
};

// typed_kw(a, *, k, j=None)
constexpr std::array<std::string_view, 1> kw_names{"a"};
constexpr std::array<KeywordOnlyParameter, 2> kw_keyword_only{{{"k", true}, {"j", false}}};
constexpr SignatureDef kw_signature{
    .function = "typed_kw",
    .positional = kw_names,
    .keyword_only = kw_keyword_only,
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 1,
};
struct TypedKw : FixedSignature<kw_signature> {
  static constexpr std::string_view doc = "Keyword-only parameters, required and optional.";
  static PyObject* body(u64 a, u64 k, maybe_u64 j) noexcept { return values_tuple(a, k, j); }
};

// typed_kwonly(*, k=None, j)
constexpr std::array<KeywordOnlyParameter, 2> kwonly_keyword_only{{{"k", false}, {"j", true}}};
constexpr SignatureDef kwonly_signature{
    .function = "typed_kwonly",
    .positional = {},
    .keyword_only = kwonly_keyword_only,
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 0,
};
struct TypedKwOnly : FixedSignature<kwonly_signature> {
  static constexpr std::string_view doc = "Keyword-only parameters alone.";
  static PyObject* body(maybe_u64 k, u64 j) noexcept { return values_tuple(k, j); }
};

// typed_div(a, b): a // b, refused with ZeroDivisionError when b is 0.
constexpr std::array<std::string_view, 2> div_names{"a", "b"};
constexpr SignatureDef div_signature{
    .function = "typed_div",
    .positional = div_names,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 2,
};
struct TypedDiv : FixedSignature<div_signature> {
  static constexpr std::string_view doc = "A body that refuses.";
  static Refusable body(u64 a, u64 b) noexcept {
    if (b == 0) {
      return std::unexpected(Refusal(&PyExc_ZeroDivisionError, "typed_div() cannot divide by zero"));
    }
    return values_tuple(a / b);
  }
};

}  // namespace

Status add_typed_probes(const OpenScope& scope, PyObject* module) {
  const std::array probes{typed_one_record, typed_none_record,   typed_opt_record, typed_po_record,
                          typed_kw_record,  typed_kwonly_record, typed_div_record};
  return add_module_functions(scope, module, probes);
}

}  // namespace qelt::probe

QELT_DEFINE_FUNCTION_RECORD(qelt::probe::typed_one_record, qelt::probe::TypedOne);
QELT_DEFINE_FUNCTION_RECORD(qelt::probe::typed_none_record, qelt::probe::TypedNone);
QELT_DEFINE_FUNCTION_RECORD(qelt::probe::typed_opt_record, qelt::probe::TypedOpt);
QELT_DEFINE_FUNCTION_RECORD(qelt::probe::typed_po_record, qelt::probe::TypedPo);
QELT_DEFINE_FUNCTION_RECORD(qelt::probe::typed_kw_record, qelt::probe::TypedKw);
QELT_DEFINE_FUNCTION_RECORD(qelt::probe::typed_kwonly_record, qelt::probe::TypedKwOnly);
QELT_DEFINE_FUNCTION_RECORD(qelt::probe::typed_div_record, qelt::probe::TypedDiv);
