// The call path of a function defined on this runtime: from the fast-call entry to its body.
#pragma once

#include "binding/binder.hpp"
#include "binding/full_rules.hpp"
#include "binding/function_object.hpp"
#include "binding/refusal.hpp"
#include "binding/signature_text.hpp"
#include "entry/entry.hpp"
#include "python/api_call.hpp"
#include "text/kept_message.hpp"
#include "text/utf8_str.hpp"
#include "values/unsigned_argument.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qelt {

// How an argument becomes a parameter of a body's C++ type.
// - read_exact reads the common objects. It calls nothing, so it needs no scope.
// - convert applies the interpreter's rules. It may run Python code.
// - refusal is the error for an argument that convert did not take.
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
  static PendingError refusal(const OpenScope& scope, Outcome outcome, PyObject* object, std::string_view parameter) {
    return u64_refusal(scope, outcome, object, parameter);
  }
};

// A type a typed body's parameter may have: one an ArgumentReader reads.
template <class T>
concept ReadableParameter = requires(PyObject* object, T& value) {
  { ArgumentReader<T>::read_exact(object, value) } -> std::same_as<bool>;
};

// The parameter of an optional argument: empty when the call gave none (its slot is null) or
// gave None, which the signature shows as its default; else read as the type itself.
template <ReadableParameter T>
struct ArgumentReader<std::optional<T>> {
  using Outcome = ArgumentReader<T>::Outcome;
  [[gnu::always_inline]] static bool read_exact(PyObject* object, std::optional<T>& value) noexcept {
    if (object == nullptr || object == Py_None) {
      value.reset();
      return true;
    }
    return ArgumentReader<T>::read_exact(object, value.emplace());
  }
  [[gnu::always_inline]] static bool convert(PyObject* object, std::optional<T>& value, Outcome& outcome) {
    if (object == nullptr || object == Py_None) {
      value.reset();
      return true;
    }
    return ArgumentReader<T>::convert(object, value.emplace(), outcome);
  }
  static PendingError refusal(const OpenScope& scope, Outcome outcome, PyObject* object, std::string_view parameter) {
    return ArgumentReader<T>::refusal(scope, outcome, object, parameter);
  }
};

// A function whose signature is fixed when the module is built. It holds the cells that its
// binding keeps for the life of the process.
template <const SignatureDef& fixed_signature>
struct FixedSignature {
  static_assert(checked_signature(fixed_signature));
  static constexpr const SignatureDef& fixed = fixed_signature;
  static constexpr std::size_t slot_capacity = fixed_signature.slot_count();

  [[gnu::always_inline]] static const SignatureDef& signature(PyObject* /*self*/) noexcept { return fixed_signature; }
  [[gnu::always_inline]] static const SignatureCells& cells(PyObject* /*self*/) noexcept { return cells_; }
  // Run when the function is defined, before its first call.
  static void define() { intern_parameter_names(fixed_signature, names); }

  // bind_arguments for this signature alone: a copy of the full rules, and of their refusals,
  // in which the signature and the cells are constants. Each function has its own, so adding a
  // function changes no other function's binder. Inlined into the function's own entry of the
  // calls that the fast tiers leave (CallPath::unusual_call), which a refusal then leaves with
  // no call more to make.
  [[nodiscard, gnu::always_inline]] static Status bind(const OpenScope& scope, PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames, std::span<PyObject*, slot_capacity> slots) {
    return bind_by_full_rules(scope, ConstantSignature<fixed_signature>{}, cells_, args, nargs, kwnames, slots);
  }

 private:
  static constinit inline std::array<ProcessCell, slot_capacity> names{};
  static constinit inline std::array<KeptMessage, fixed_signature.required_positional> missing_one_messages{};
  static constinit inline const SignatureCells cells_{.names = names, .missing_one_messages = missing_one_messages};
};

// A function declared by its signature as Python writes it, read when the module is built:
//   struct ScaledSum : Declared<"scaled_sum(a, /, b=None, *, factor)"> { doc; body; };
// A text with a fault does not compile, and the error names the fault.
template <TemplateText text>
struct Declared : FixedSignature<signature_of<text>> {};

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
  static constexpr bool refusable = false;
  static constexpr std::size_t arity = sizeof...(Parameters);
};

// The same, that may also refuse the call (Refusal).
template <class... Parameters>
struct BodyTraits<Refusable (*)(Parameters...) noexcept> : BodyTraits<PyObject* (*)(Parameters...) noexcept> {
  static constexpr bool refusable = true;
};

// A body of the bound objects themselves, one per slot (null for an optional parameter not
// given), run in a call scope.
template <>
struct BodyTraits<Result<Ref> (*)(const OpenScope&, PyObject*, std::span<PyObject* const>)> {
  using Values = std::tuple<>;
  static constexpr bool typed = false;
  static constexpr bool refusable = false;
  static constexpr std::size_t arity = 0;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The rules a typed body keeps beyond its count of parameters, checked parameter by parameter
// so that a broken one names the slot (index) in the compiler's notes.
template <const SignatureDef& signature, class Values, std::size_t index>
consteval bool typed_parameter_fits() {
  using Parameter = std::tuple_element_t<index, Values>;
  static_assert(ReadableParameter<Parameter>,
                "each parameter of a typed body is of a type that has an ArgumentReader (std::uint64_t, or "
                "std::optional of one)");
  static_assert(is_optional<Parameter> != signature.required(index),
                "the parameter of an optional argument is a std::optional in a typed body, since the call may "
                "leave it out; the parameter of a required argument is not");
  return true;
}

template <class Definition, class Traits, std::size_t... index>
consteval bool typed_body_fits(std::index_sequence<index...> /*parameters*/) {
  if constexpr (Traits::typed) {
    static_assert(
        requires { Definition::fixed; },
        "a typed body needs a signature fixed when the module is built (FixedSignature)");
    static_assert(sizeof...(index) == Definition::slot_capacity,
                  "a typed body takes one parameter for each slot of its signature");
    if constexpr (requires { Definition::fixed; } && sizeof...(index) == Definition::slot_capacity) {
      return (typed_parameter_fits<Definition::fixed, typename Traits::Values, index>() && ...);
    }
  }
  return true;
}

// The function's doc as the interpreter reads it: the signature line from which it derives
// __text_signature__ ("f(a, /, b=None, *, k)", an optional parameter with its default of None),
// then the summary. Counts the characters when out is null.
constexpr std::size_t write_function_doc(const SignatureDef& signature, std::string_view summary, char* out) {
  std::size_t size = 0;
  const auto put = [&](std::string_view text) {
    for (const char character : text) {
      if (out != nullptr) {
        out[size] = character;
      }
      ++size;
    }
  };
  put(signature.function);
  put("(");
  for (std::size_t slot = 0; slot < signature.slot_count(); ++slot) {
    if (slot > 0) {
      put(", ");
    }
    if (slot == signature.positional.size()) {
      put("*, ");
    }
    put(signature.parameter_name(slot));
    if (!signature.required(slot)) {
      put("=None");
    }
    if (slot + 1 == signature.positional_only) {
      put(", /");
    }
  }
  put(")\n--\n\n");
  put(summary);
  return size;
}

// A text with its NUL, for a record's name or doc to be used in place.
template <std::size_t size>
struct NulEnded {
  std::array<char, size + 1> characters{};
  [[nodiscard]] constexpr std::string_view view() const noexcept { return {characters.data(), characters.size()}; }
};

template <const SignatureDef& signature>
consteval auto function_name_text() {
  NulEnded<signature.function.size()> name;
  std::ranges::copy(signature.function, name.characters.begin());
  return name;
}

template <const SignatureDef& signature, const std::string_view& summary>
consteval auto function_doc_text() {
  NulEnded<write_function_doc(signature, summary, nullptr)> doc;
  write_function_doc(signature, summary, doc.characters.data());
  return doc;
}

template <const SignatureDef& signature>
inline constexpr auto name_text = function_name_text<signature>();
template <const SignatureDef& signature, const std::string_view& summary>
inline constexpr auto doc_text = function_doc_text<signature, summary>();

// The error a refusal of a typed body raises: no C++ memory, only the message's str.
[[nodiscard, gnu::cold, gnu::noinline]] inline PendingError refusal_error(const Refusal& refusal) {
  return PendingError::with_message(refusal.type, refusal.message_str());
}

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

// The call of a function defined on this runtime, written once for all of them.
//
// The fast tiers bind the commonest calls without a scope. Every other call is bound by the
// full rules, in a scope of its own. Then each argument is converted to its parameter's type,
// the body runs, and its outcome is settled.
//
// Each tier is a function of its own, which the tier before jumps to. So a call pays only for
// the frames of the tiers it needs. A call nested through an argument's __index__ adds the
// frame of converted_call to the stack, and that frame holds little more than its scope.
template <FunctionDefinition Definition>
class CallPath {
  using Traits = detail::BodyTraits<decltype(&Definition::body)>;
  static_assert(detail::typed_body_fits<Definition, Traits>(std::make_index_sequence<Traits::arity>()));

 public:
  // The interpreter's fast-call entry, with keywords.
  static PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const SignatureDef& signature = Definition::signature(self);
    if (PyObject* const* bound = bind_positional_call(signature, args, nargs, kwnames)) [[likely]] {
      return call_bound(self, bound);
    }
    return kwnames != nullptr ? keyword_call(self, args, nargs, kwnames) : unusual_call(self, args, nargs, kwnames);
  }

  // The record from which the function object of a module-level function is made. Its name is
  // the signature's. Its doc is the signature line, then Definition::doc. List the function in a
  // FunctionList, or define its record with QELT_DEFINE_FUNCTION_RECORD.
  static constexpr FunctionRecord record() noexcept
    requires requires { Definition::fixed; }
  {
    static_assert(Definition::fixed.owner_class.empty(),
                  "a function record is a module-level function's: its signature names no owning class");
    return FunctionRecord{.name = detail::name_text<Definition::fixed>.view(),
                          .entry = &entry,
                          .doc = detail::doc_text<Definition::fixed, Definition::doc>.view(),
                          .define = &Definition::define};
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
      return run_trapped_in_call_scope(
          [&](const OpenScope& scope) { return Definition::body(scope, self, arguments); });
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

  // The body on values read without a scope, which it opens only when the result cannot be made
  // or the body refuses.
  [[gnu::always_inline]] static PyObject* call_on_exact_values(auto... values) {
    if constexpr (Traits::refusable) {
      const Refusable outcome = Definition::body(values...);
      if (outcome && *outcome != nullptr) [[likely]] {
        return *outcome;
      }
      return outcome ? result_not_made() : refused(outcome.error());
    } else {
      if (PyObject* result = Definition::body(values...)) [[likely]] {
        return result;
      }
      return result_not_made();
    }
  }

  // The entry of a call the body refused: its refusal raised.
  [[gnu::cold, gnu::noinline]] static PyObject* refused(const Refusal& refusal) {
    return run_trapped_in_call_scope([&] [[gnu::always_inline]] (const OpenScope& /*scope*/) -> Result<Ref> {
      return std::unexpected(detail::refusal_error(refusal));
    });
  }

  // The entry of a call whose result could not be made: the interpreter's error, pending, is
  // reported as an interpreter call that was not expected to fail.
  [[gnu::cold, gnu::noinline]] static PyObject* result_not_made() {
    return run_trapped_in_call_scope(
        [] [[gnu::always_inline]] (const OpenScope& /*scope*/) -> Result<Ref> { api_call_failed(); });
  }

  // The entry of a call bound without a failure to report whose arguments need the
  // interpreter's conversion.
  template <class... Objects>
  [[gnu::noinline]] static PyObject* converted_call(PyObject* self, Objects... objects) {
    return open_call_scope([=] [[gnu::always_inline]] (const OpenScope& scope) -> PyObject* {
      return convert_and_call(scope, self, std::array<PyObject*, sizeof...(Objects)>{objects...},
                              std::index_sequence_for<Objects...>());
    });
  }

  // Each argument converted in turn, the next only once the one before has been, and the first
  // refusal raised; then the body, in the scope, where a result that cannot be made is a fault.
  template <std::size_t... index>
  [[gnu::always_inline]] static PyObject* convert_and_call(const OpenScope& scope, [[maybe_unused]] PyObject* self,
                                                           const std::array<PyObject*, sizeof...(index)>& objects,
                                                           std::index_sequence<index...> /*parameters*/) {
    Values values;
    if (!(convert_one<index>(scope, self, objects[index], std::get<index>(values)) && ...)) [[unlikely]] {
      return nullptr;
    }
    if constexpr (Traits::refusable) {
      auto work = [&] [[gnu::always_inline]] -> Result<Ref> {
        const Refusable outcome = Definition::body(std::get<index>(values)...);
        if (!outcome) [[unlikely]] {
          return std::unexpected(detail::refusal_error(outcome.error()));
        }
        return must_succeed(*outcome);
      };
      return run_trapped(scope, work);
    } else {
      auto work = [&] [[gnu::always_inline]] { return must_succeed(Definition::body(std::get<index>(values)...)); };
      return run_trapped(scope, work);
    }
  }

  // Converts the argument of one parameter; false once its refusal is raised.
  template <std::size_t index>
  [[gnu::always_inline]] static bool convert_one(const OpenScope& scope, PyObject* self, PyObject* object,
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
  [[gnu::noinline]] static void raise_refusal(const OpenScope& scope, PyObject* self, Reader<index>::Outcome outcome,
                                              PyObject* object) {
    auto work = [=, &scope] [[gnu::always_inline]] {
      return Reader<index>::refusal(scope, outcome, object, Definition::signature(self).parameter_name(index));
    };
    static_cast<void>(run_trapped(scope, work));
  }

  // A call with keywords. Callers who name the parameters in their source pass the interned
  // names, so the call binds by identity alone. The two commonest orders need no slots: their
  // values are handed on as they stand in the vector.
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

  // Where a vector whose last two values are swapped holds the parameter of an index, of count:
  // in place, but for the last two. Below two parameters nothing is swapped.
  template <std::size_t count>
  static constexpr std::size_t swapped_place(std::size_t index) noexcept {
    if (count < 2 || index + 2 < count) {
      return index;
    }
    return index + 2 == count ? count - 1 : count - 2;
  }

  // The order in which a vector whose last two values are swapped holds the parameters'.
  template <std::size_t... index>
  static constexpr auto swapped_last_two(std::index_sequence<index...> /*parameters*/) noexcept {
    return std::index_sequence<swapped_place<sizeof...(index)>(index)...>();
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

  // The entry of every call that the fast tiers leave. It binds by the full rules, in a scope of
  // its own, which also holds a refusal while it is raised. A call bound this way then goes on
  // like any other bound call.
  [[gnu::noinline]] static PyObject* unusual_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    std::array<PyObject*, Definition::slot_capacity> slots{};
    const bool bound = open_call_scope([&] [[gnu::always_inline]] (const OpenScope& scope) {
      auto work = [&] [[gnu::always_inline]] { return bind_unusual(scope, self, args, nargs, kwnames, slots); };
      return run_trapped(scope, work);
    });
    return bound ? call_bound(self, slots.data()) : nullptr;
  }

  // A fixed signature is bound by its own copy of the binder, in which the signature is a
  // constant; any other by the binder of signatures made at run time.
  [[gnu::always_inline]] static Status bind_unusual(const OpenScope& scope, PyObject* self, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames,
                                                    std::span<PyObject*, Definition::slot_capacity> slots) {
    if constexpr (requires { Definition::fixed; }) {
      return Definition::bind(scope, args, nargs, kwnames, slots);
    } else {
      const SignatureDef& signature = Definition::signature(self);
      return bind_arguments(scope, signature, Definition::cells(self), args, nargs, kwnames,
                            slots.first(signature.slot_count()));
    }
  }
};

// The records of a module's functions, in order, made when the module is built.
template <FunctionDefinition... Definitions>
struct FunctionList {
  static constexpr std::array<FunctionRecord, sizeof...(Definitions)> records{CallPath<Definitions>::record()...};
};

}  // namespace qelt

// Defines, at global scope, the function record that a header declares (extern const
// FunctionRecord) for the function Definition. For a record listed in another unit.
// The record is named with its namespace (qelt::probe::typed_record). A qualified name declares
// nothing new, so the definition does not compile without the declaration in sight. Without
// that rule it would compile to a record of internal linkage, which the import cannot find.
#define QELT_DEFINE_FUNCTION_RECORD(declared_record, Definition) \
  constinit ::qelt::FunctionRecord const ::declared_record = ::qelt::CallPath<Definition>::record()
