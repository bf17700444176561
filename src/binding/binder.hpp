// A function's signature and the binding of a call's arguments to its parameters.
#pragma once

#include "errors/pending_error.hpp"
#include "process/process_cell.hpp"
#include "scope/call_scope.hpp"
#include "text/kept_message.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace qelt {

struct KeywordOnlyParameter {
  std::string_view name;
  bool required;
};

// The static description of a function's parameters, which the binder only reads. It keeps the
// rules of signature_fault: a signature fixed when the module is built is checked for them where
// it is defined, with static_assert(checked_signature(...)), one made at run time before its use.
struct SignatureDef {
  std::string_view function;
  std::span<const std::string_view> positional;
  std::span<const KeywordOnlyParameter> keyword_only;
  std::string_view owner_class;  // empty for a module-level function
  std::uint64_t positional_only = 0;
  std::uint64_t required_positional = 0;

  [[nodiscard]] constexpr std::size_t slot_count() const noexcept { return positional.size() + keyword_only.size(); }
  // The name of the parameter of a slot.
  [[nodiscard]] constexpr std::string_view parameter_name(std::size_t slot) const noexcept {
    return slot < positional.size() ? positional[slot] : keyword_only[slot - positional.size()].name;
  }
  // Whether every call gives the parameter of a slot a value.
  [[nodiscard]] constexpr bool required(std::size_t slot) const noexcept {
    return slot < positional.size() ? slot < required_positional : keyword_only[slot - positional.size()].required;
  }
};

// The first rule of a signature that the binder relies on which this one breaks, or an empty
// text when it keeps them all. The required positional parameters are the leading ones, which
// their count alone says; a keyword-only parameter is required or not on its own, in any order.
[[nodiscard]] constexpr std::string_view signature_fault(const SignatureDef& signature) noexcept {
  if (signature.function.empty()) {
    return "the function has no name";
  }
  if (signature.positional_only > signature.positional.size()) {
    return "the positional-only count exceeds the number of positional parameters";
  }
  if (signature.required_positional > signature.positional.size()) {
    return "the required positional count exceeds the number of positional parameters";
  }
  for (std::size_t slot = 0; slot < signature.slot_count(); ++slot) {
    const std::string_view name = signature.parameter_name(slot);
    if (name.empty()) {
      return "a parameter has no name";
    }
    // Keywords are matched to parameters by name, so each name stands for one parameter only.
    for (std::size_t earlier = 0; earlier < slot; ++earlier) {
      if (signature.parameter_name(earlier) == name) {
        return "two parameters have the same name";
      }
    }
  }
  return {};
}

namespace detail {

// Not constexpr, and never defined: a constant evaluation that reaches it fails.
void signature_rule_broken() noexcept;

// True when no rule is broken; otherwise no constant expression, and the compiler's notes on
// the failure show the broken rule as the argument of this call (clang's do; g++'s show where).
consteval bool no_rule_broken(std::string_view broken_rule) noexcept {
  if (!broken_rule.empty()) {
    signature_rule_broken();
  }
  return true;
}

// Faults of the binder's caller and of the interpreter's, which no signature shapes.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_short_slots(std::size_t given, std::size_t needed);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError broken_call();

}  // namespace detail

// For a static_assert at the definition of a signature: true when it keeps every rule of
// signature_fault, a compile error otherwise.
consteval bool checked_signature(const SignatureDef& signature) noexcept {
  return detail::no_rule_broken(signature_fault(signature));
}

// What the binding of one function keeps beside its signature for the life of the process.
struct SignatureCells {
  // One per parameter, in slot order: its name as an interned str, made when the function is
  // defined (intern_parameter_names). Callers that name a parameter in their source pass that
  // very object, which is then found by identity before any text is compared. Empty until then.
  std::span<const ProcessCell> names = {};
  // One per required positional parameter: the message refusing a call that leaves that
  // parameter alone missing, the commonest refusal, composed at its first occurrence.
  std::span<KeptMessage> missing_one_messages = {};
};

// Interns the signature's parameter names into names, one per parameter in slot order; a cell
// filled already is left as it is. The interpreter is not expected to fail to make them.
void intern_parameter_names(const SignatureDef& signature, std::span<ProcessCell> names);

// The commonest call, every parameter by position, which the full rules would only confirm.
// Returns where the bound values stand, one per parameter in slot order (the argument vector
// itself), or null for every other call. Inlined into each entry.
[[nodiscard, gnu::always_inline]] inline PyObject* const* bind_positional_call(const SignatureDef& signature,
                                                                               PyObject* const* args, Py_ssize_t nargs,
                                                                               PyObject* kwnames) noexcept {
  const bool bound = kwnames == nullptr && static_cast<std::size_t>(nargs) == signature.positional.size() &&
                     signature.keyword_only.empty() && args != nullptr;
  return bound ? args : nullptr;
}

// How a call with keywords that cannot fail to bind names its keywords: every parameter given
// once, the keywords named with the interned names of the parameters (names, one per
// parameter) and so found by identity alone, none of them positional-only.
enum class KnownKeywords {
  in_order,          // as declared: the argument vector holds every value in slot order
  last_two_swapped,  // the last two parameters named the other way round; otherwise in order
  reordered,         // some other order: bind_reordered_keywords puts the values in slot order
  unknown,           // any other call, which the full rules bind
};

// Which of those the call is. kwnames must not be null.
[[nodiscard, gnu::always_inline]] inline KnownKeywords known_keywords(const SignatureDef& signature,
                                                                      std::span<const ProcessCell> names,
                                                                      PyObject* const* args, Py_ssize_t nargs,
                                                                      PyObject* kwnames) noexcept {
  const std::size_t slot_count = signature.slot_count();
  const std::size_t given = static_cast<std::size_t>(nargs);
  // A keyword for a positional-only parameter is refused; past the positional arguments there is none.
  if (args == nullptr || given < signature.positional_only || given > signature.positional.size() ||
      names.size() != slot_count) {
    return KnownKeywords::unknown;
  }
  const std::size_t keyword_count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  if (given + keyword_count != slot_count) {
    return KnownKeywords::unknown;
  }
  PyObject* const* keywords = &PyTuple_GET_ITEM(kwnames, 0);
  // Most calls name the keywords in declaration order.
  std::size_t in_order = 0;
  while (in_order < keyword_count && keywords[in_order] == names[given + in_order].get()) {
    ++in_order;
  }
  if (in_order == keyword_count) [[likely]] {
    return KnownKeywords::in_order;
  }
  // The next commonest; both names are compared, since a name may be given twice. Two keywords
  // name two slots at least, of which the first keyword stands for the last.
  if (keyword_count == 2 && keywords[0] == names[slot_count - 1].get() && keywords[1] == names[slot_count - 2].get()) {
    return KnownKeywords::last_two_swapped;
  }
  // Two keywords have no other order, and one none at all: the call names something else.
  return keyword_count > 2 ? KnownKeywords::reordered : KnownKeywords::unknown;
}

// For a call whose keywords are KnownKeywords::reordered or ::last_two_swapped: each value in
// its parameter's slot; false, with the slots unspecified, when the keywords do not bind so
// after all (a name given twice, or one that names no parameter), which the full rules then
// refuse. Every parameter after the positional ones is looked for among the keywords by its
// interned name: parameters have distinct names, so they take distinct keywords, and there are
// as many keywords as such parameters, so none is left over.
[[nodiscard]] inline bool bind_reordered_keywords(const SignatureDef& signature, std::span<const ProcessCell> names,
                                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                                  std::span<PyObject*> slots) noexcept {
  const std::size_t given = static_cast<std::size_t>(nargs);
  const std::size_t keyword_count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  PyObject* const* keywords = &PyTuple_GET_ITEM(kwnames, 0);
  std::copy_n(args, given, slots.begin());
  for (std::size_t parameter = given; parameter < signature.slot_count(); ++parameter) {
    PyObject* const name = names[parameter].get();
    std::size_t keyword = 0;
    while (keywords[keyword] != name) {
      if (++keyword == keyword_count) {
        return false;
      }
    }
    slots[parameter] = args[given + keyword];
  }
  return true;
}

}  // namespace qelt
