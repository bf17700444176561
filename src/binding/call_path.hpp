#pragma once

#include "binding/binder.hpp"
#include "binding/function_object.hpp"
#include "entry/entry.hpp"
#include "python/api_call.hpp"
#include "values/unsigned_argument.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qelt {

// How an argument becomes a parameter of a body's C++ type. read_exact takes the common
// objects without a call and so without a scope; convert applies the interpreter's rules and
// may run Python code; refusal is the error of an argument that convert did not take.
template <class T>
struct ArgumentReader;

template <>
struct ArgumentReader<std::uint64_t> {
  using Outcome = UnsignedConversion;
  [[gnu::always_inline]] static bool read_exact(PyObject* object, std::uint64_t& value) noexcept {
    return read_exact_u64(object, value);
  }
  [[gnu::always_inline]] static bool convert(PyObject* object, std::uint64_t& value, Outcome& outcome) {
    outcome = convert_u64(object, value);
    return outcome == UnsignedConversion::converted;
  }
  static PendingError refusal(OpenScope scope, Outcome outcome, PyObject* object, std::string_view parameter) {
    return u64_refusal(scope, outcome, object, parameter);
  }
};

// A function whose signature is fixed when the module is built, with the cells its binding
// keeps for the life of the process.
template <const SignatureDef& fixed_signature>
struct FixedSignature {
  static constexpr std::size_t slot_capacity = fixed_signature.slot_count();

  [[gnu::always_inline]] static const SignatureDef& signature(PyObject* /*self*/) noexcept { return fixed_signature; }
  [[gnu::always_inline]] static const SignatureCells& cells(PyObject* /*self*/) noexcept { return cells_; }
  // Run when the function is defined, before its first call.
  static void define() { intern_parameter_names(fixed_signature, names); }

 private:
  static constinit inline std::array<ProcessCell, slot_capacity> names{};
  static constinit inline std::array<KeptMessage, fixed_signature.required_positional> missing_one_messages{};
  static constinit inline const SignatureCells cells_{.names = names, .missing_one_messages = missing_one_messages};
};

namespace detail {

template <class Body>
struct BodyTraits;

// A body of typed parameters that cannot fault and registers nothing: its new reference, or
// null with the interpreter's error pending when an object it could not do without could not
// be made.
template <class... Parameters>
struct BodyTraits<PyObject* (*)(Parameters...) noexcept> {
  using Values = std::tuple<Parameters...>;
  static constexpr bool typed = true;
  static constexpr std::size_t arity = sizeof...(Parameters);
};

// A body of the bound objects themselves, one per slot (null for an optional parameter not
// given), run in a call scope.
template <>
struct BodyTraits<Result<Ref> (*)(OpenScope, PyObject*, std::span<PyObject* const>)> {
  using Values = std::tuple<>;
  static constexpr bool typed = false;
  static constexpr std::size_t arity = 0;
};

}  // namespace detail

// What a function on this runtime is defined by: its signature and cells (FixedSignature, or
// read from the function's own object for signatures made at run time), and its body.
template <class Definition>
concept FunctionDefinition = requires(PyObject* self) {
  { Definition::signature(self) } noexcept -> std::same_as<const SignatureDef&>;
  { Definition::cells(self) } noexcept -> std::same_as<const SignatureCells&>;
  { Definition::slot_capacity } -> std::convertible_to<std::size_t>;
  detail::BodyTraits<decltype(&Definition::body)>::typed;
};

// A call of a function defined on this runtime, composed once for every such function: the
// commonest calls bound by the fast tiers with no scope, every other call by the full rules in
// a scope of its own; each argument converted to its parameter's type, the body, and the
// settling of every outcome. Each tier is a function of its own that the one before jumps to,
// so that a call pays only for the frames of the tiers it needs; the frame of converted_call,
// which holds little more than its scope, is the one that each call nested through an
// argument's __index__ adds to the stack.
template <FunctionDefinition Definition>
class CallPath {
  using Traits = detail::BodyTraits<decltype(&Definition::body)>;
  static_assert(!Traits::typed || Traits::arity == Definition::slot_capacity,
                "a typed body takes one parameter for each slot of its signature");

 public:
  // The interpreter's fast-call entry, with keywords.
  static PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const SignatureDef& signature = Definition::signature(self);
    if (PyObject* const* bound = bind_positional_call(signature, args, nargs, kwnames)) [[likely]] {
      return call_bound(self, bound);
    }
    return kwnames != nullptr ? keyword_call(self, args, nargs, kwnames) : unusual_call(self, args, nargs, kwnames);
  }

  // The method record of the function; its name and doc may end in their NUL, to be used in
  // place (FunctionRecord).
  static constexpr FunctionRecord record(std::string_view name, std::string_view doc) noexcept {
    return FunctionRecord{.name = name, .entry = &entry, .doc = doc, .define = &Definition::define};
  }

 private:
  using Values = Traits::Values;
  template <std::size_t index>
  using Reader = ArgumentReader<std::tuple_element_t<index, Values>>;

  // A call bound without a failure to report, its values one per slot at bound.
  [[gnu::always_inline]] static PyObject* call_bound(PyObject* self, PyObject* const* bound) {
    if constexpr (Traits::typed) {
      return read_and_call(self, bound, std::make_index_sequence<Traits::arity>());
    } else {
      const std::span<PyObject* const> arguments(bound, Definition::signature(self).slot_count());
      return run_trapped_in_call_scope([&](OpenScope scope) { return Definition::body(scope, self, arguments); });
    }
  }

  // Arguments that need no conversion of the interpreter's are read, and the body run, without
  // a scope; any others are handed to the entry that converts them.
  template <std::size_t... index>
  [[gnu::always_inline]] static PyObject* read_and_call(PyObject* self, PyObject* const* bound,
                                                        std::index_sequence<index...> /*parameters*/) {
    Values values;
    if ((Reader<index>::read_exact(bound[index], std::get<index>(values)) && ...)) [[likely]] {
      return call_on_exact_values(std::get<index>(values)...);
    }
    return converted_call(self, bound[index]...);
  }

  // The body on values read without a scope, which it opens only when the result cannot be made.
  [[gnu::always_inline]] static PyObject* call_on_exact_values(auto... values) {
    if (PyObject* result = Definition::body(values...)) [[likely]] {
      return result;
    }
    return result_not_made();
  }

  // The entry of a call whose result could not be made: the interpreter's error, pending, is
  // reported as an interpreter call that was not expected to fail.
  [[gnu::cold, gnu::noinline]] static PyObject* result_not_made() {
    return run_trapped_in_call_scope([] [[gnu::always_inline]] (OpenScope /*scope*/) -> Result<Ref> { api_call_failed(); });
  }

  // The entry of a call bound without a failure to report whose arguments need the
  // interpreter's conversion.
  template <class... Objects>
  [[gnu::noinline]] static PyObject* converted_call(PyObject* self, Objects... objects) {
    return open_call_scope([=] [[gnu::always_inline]] (OpenScope scope) -> PyObject* {
      return convert_and_call(scope, self, std::array<PyObject*, sizeof...(Objects)>{objects...},
                              std::index_sequence_for<Objects...>());
    });
  }

  // Each argument converted in turn, the next only once the one before has been, and the first
  // refusal raised; then the body, in the scope, where a result that cannot be made is a fault.
  template <std::size_t... index>
  [[gnu::always_inline]] static PyObject* convert_and_call(OpenScope scope, PyObject* self,
                                                           const std::array<PyObject*, sizeof...(index)>& objects,
                                                           std::index_sequence<index...> /*parameters*/) {
    Values values;
    if (!(convert_one<index>(scope, self, objects[index], std::get<index>(values)) && ...)) [[unlikely]] {
      return nullptr;
    }
    auto work = [&] [[gnu::always_inline]] { return must_succeed(Definition::body(std::get<index>(values)...)); };
    return run_trapped(scope, work);
  }

  // Converts the argument of one parameter; false once its refusal is raised.
  template <std::size_t index>
  [[gnu::always_inline]] static bool convert_one(OpenScope scope, PyObject* self, PyObject* object,
                                                 std::tuple_element_t<index, Values>& value) {
    typename Reader<index>::Outcome outcome{};
    if (Reader<index>::convert(object, value, outcome)) [[likely]] {
      return true;
    }
    raise_refusal<index>(scope, self, outcome, object);
    return false;
  }

  // The refusal of one parameter's argument, raised within the entry's scope. Out of line, so
  // that the error takes no room in the frame of converted_call.
  template <std::size_t index>
  [[gnu::noinline]] static void raise_refusal(OpenScope scope, PyObject* self, Reader<index>::Outcome outcome,
                                              PyObject* object) {
    auto work = [=] [[gnu::always_inline]] {
      return Reader<index>::refusal(scope, outcome, object, Definition::signature(self).parameter_name(index));
    };
    static_cast<void>(run_trapped(scope, work));
  }

  // A call with keywords: named as callers name the parameters in their source, with the
  // interned names, it binds by identity alone. The two commonest orders need no slots of
  // their own: their values are handed on as they stand in the vector.
  [[gnu::noinline]] static PyObject* keyword_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    switch (known_keywords(Definition::signature(self), Definition::cells(self).names, args, nargs, kwnames)) {
      case KnownKeywords::in_order:
        if constexpr (Traits::typed) {
          return call_from_places(self, args, std::make_index_sequence<Traits::arity>());
        } else {
          return call_bound(self, args);
        }
      case KnownKeywords::last_two_swapped:
        if constexpr (Traits::typed) {
          return call_from_places(self, args, swapped_last_two(std::make_index_sequence<Traits::arity>()));
        } else {
          return reordered_call(self, args, nargs, kwnames);
        }
      case KnownKeywords::reordered:
        return reordered_call(self, args, nargs, kwnames);
      case KnownKeywords::unknown:
        break;
    }
    return unusual_call(self, args, nargs, kwnames);
  }

  // The order in which a vector whose last two values are swapped holds the parameters'.
  template <std::size_t... index>
  static constexpr auto swapped_last_two(std::index_sequence<index...> /*parameters*/) noexcept {
    constexpr std::size_t last = sizeof...(index) - 1;
    return std::index_sequence<(index + 1 < last ? index : index == last ? last - 1 : last)...>();
  }

  // A call bound without a failure to report whose values stand in the vector at the given
  // places, one per parameter, handed on as values: a jump to here needs no frame.
  template <std::size_t... place>
  [[gnu::always_inline]] static PyObject* call_from_places(PyObject* self, PyObject* const* args,
                                                           std::index_sequence<place...> /*places*/) {
    return call_bound_objects(self, args[place]...);
  }

  template <class... Objects>
  [[gnu::noinline]] static PyObject* call_bound_objects(PyObject* self, Objects... objects) {
    const std::array<PyObject*, sizeof...(Objects)> bound{objects...};
    return call_bound(self, bound.data());
  }

  // A call whose keywords name every parameter once, in an order of their own: its values put
  // in slot order first.
  [[gnu::noinline]] static PyObject* reordered_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
    // Left unset: the binder fills every slot of the values it binds there.
    std::array<PyObject*, Definition::slot_capacity> slots;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    const SignatureDef& signature = Definition::signature(self);
    if (bind_reordered_keywords(signature, Definition::cells(self).names, args, nargs, kwnames,
                                std::span(slots).first(signature.slot_count()))) [[likely]] {
      return call_bound(self, slots.data());
    }
    return unusual_call(self, args, nargs, kwnames);
  }

  // The entry of every call that the fast tiers leave: bound by the full rules in a scope of
  // its own, which also holds a refusal while it is raised; a call bound that way then goes on
  // as any call bound without a failure.
  [[gnu::noinline]] static PyObject* unusual_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    std::array<PyObject*, Definition::slot_capacity> slots{};
    const SignatureDef& signature = Definition::signature(self);
    const bool bound = open_call_scope([&] [[gnu::always_inline]] (OpenScope scope) {
      auto work = [&] [[gnu::always_inline]] {
        return bind_arguments(scope, signature, Definition::cells(self), args, nargs, kwnames,
                              std::span(slots).first(signature.slot_count()));
      };
      return run_trapped(scope, work);
    });
    return bound ? call_bound(self, slots.data()) : nullptr;
  }
};

}  // namespace qelt
