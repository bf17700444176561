// Functions with typed bodies, one per shape of signature the binder accepts, declared as
// sum_as_string is, and the guide's worked examples. Each body here returns the tuple of the
// values it was given (None for an optional argument left out), so that a test can set them
// beside the arguments of a Python function of the same signature.

#include "probe.hpp"

#include "guide_functions.hpp"

#include "binding/call_path.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qelt::probe {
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

struct TypedOne : Declared<"typed_one(x)"> {
  static constexpr std::string_view doc = "One parameter.";
  static PyObject* body(u64 x) noexcept { return values_tuple(x); }
};

struct TypedNone : Declared<"typed_none()"> {
  static constexpr std::string_view doc = "No parameter.";
  static PyObject* body() noexcept { return values_tuple(); }
};

struct TypedOpt : Declared<"typed_opt(x, y=None)"> {
  static constexpr std::string_view doc = "An optional parameter.";
  static PyObject* body(u64 x, maybe_u64 y) noexcept { return values_tuple(x, y); }
};

struct TypedPo : Declared<"typed_po(x, y, /, z=None)"> {
  static constexpr std::string_view doc = "Positional-only parameters.";
  static PyObject* body(u64 x, u64 y, maybe_u64 z) noexcept { return values_tuple(x, y, z); }
};

struct TypedKw : Declared<"typed_kw(a, *, k, j=None)"> {
  static constexpr std::string_view doc = "Keyword-only parameters, required and optional.";
  static PyObject* body(u64 a, u64 k, maybe_u64 j) noexcept { return values_tuple(a, k, j); }
};

struct TypedKwOnly : Declared<"typed_kwonly(*, k=None, j)"> {
  static constexpr std::string_view doc = "Keyword-only parameters alone.";
  static PyObject* body(maybe_u64 k, u64 j) noexcept { return values_tuple(k, j); }
};

// a // b, refused with ZeroDivisionError when b is 0.
struct TypedDiv : Declared<"typed_div(a, b)"> {
  static constexpr std::string_view doc = "A body that refuses.";
  static Refusable body(u64 a, u64 b) noexcept {
    if (b == 0) {
      return std::unexpected(Refusal(&PyExc_ZeroDivisionError, "typed_div() cannot divide by zero"));
    }
    return values_tuple(a / b);
  }
};

// Refuses every call, showing a text, an unsigned and a signed value, and a % of its own.
struct TypedShown : Declared<"typed_shown(x)"> {
  static constexpr std::string_view doc = "A refusal that shows values.";
  static Refusable body(u64 x) noexcept {
    return std::unexpected(Refusal::with_values<"'{}' got {}, so {} (100%)">(&PyExc_ValueError, std::string_view("x"),
                                                                             x, -static_cast<std::int64_t>(x)));
  }
};

// One declared with a signature made by hand, as a function whose SignatureDef is built some
// other way would be.
constexpr std::array<std::string_view, 1> fixed_names{"x"};
constexpr SignatureDef fixed_signature{
    .function = "typed_fixed",
    .positional = fixed_names,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 1,
};
struct TypedFixed : FixedSignature<fixed_signature> {
  static constexpr std::string_view doc = "A signature made by hand.";
  static PyObject* body(u64 x) noexcept { return values_tuple(x); }
};

using TypedProbes = FunctionList<TypedOne, TypedNone, TypedOpt, TypedPo, TypedKw, TypedKwOnly, TypedDiv, TypedShown,
                                 TypedFixed, ScaledSum, Difference>;

}  // namespace

Status add_typed_probes(const OpenScope& scope, PyObject* module) {
  return add_module_functions(scope, module, TypedProbes::records);
}

}  // namespace qelt::probe
