#pragma once

#include "boundary/pending_error.hpp"
#include "boundary/text.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace qelt {

struct KeywordOnlyParameter {
  std::string_view name;
  bool required;
};

// The static description of a function's parameters. Assumed, not tested: the two counts are
// at most the number of positional names, the required ones lead, and no name repeats.
struct SignatureDef {
  std::string_view function;
  std::span<const std::string_view> positional;
  std::span<const KeywordOnlyParameter> keyword_only;
  std::string_view owner_class;  // empty for a module-level function
  std::uint64_t positional_only = 0;
  std::uint64_t required_positional = 0;
  // Optional, one cell per parameter (positional, then keyword-only): the binder remembers
  // there the interned str a caller named the parameter with, so that later calls, which
  // pass the very same object, match it by identity before any text is compared.
  std::span<PyObject*> known_names = {};
  // Optional, one cell per required positional parameter: the binder keeps there the message
  // refusing a call that leaves that parameter alone missing, the commonest refusal, composed
  // at its first occurrence.
  std::span<KeptMessage> missing_one_messages = {};

  [[nodiscard]] constexpr std::size_t slot_count() const noexcept { return positional.size() + keyword_only.size(); }
};

// Binds a fast call's arguments (the positional ones, then one value per keyword name) into
// one borrowed slot per parameter: positional parameters first, then keyword-only ones. The
// slots must be null on entry. A call that does not fit is refused with the TypeError the
// interpreter would give for a Python function of the same signature.
[[nodiscard]] Status bind_arguments(const SignatureDef& signature, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames, std::span<PyObject*> slots);

// bind_arguments less the fast paths it tries first: for a call that bind_common_call (or the
// two paths it is made of) has left unbound already.
[[nodiscard]] Status bind_in_full(const SignatureDef& signature, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, std::span<PyObject*> slots);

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

// The common call with keywords, which cannot fail to bind: every parameter given once, the
// keywords named with strs the binder has matched before and so found by identity alone, none
// of them positional-only. Returns where the bound values stand, one per parameter in slot
// order: the argument vector itself when it holds them so, else the slots, filled. Null, with
// the slots null again, for every other call, which bind_arguments binds by the full rules.
// kwnames must not be null.
[[nodiscard]] inline PyObject* const* bind_known_keywords(const SignatureDef& signature, PyObject* const* args,
                                                          Py_ssize_t nargs, PyObject* kwnames,
                                                          std::span<PyObject*> slots) noexcept {
  const std::size_t slot_count = signature.slot_count();
  const std::size_t given = static_cast<std::size_t>(nargs);
  // A keyword for a positional-only parameter is refused; past the positional arguments there is none.
  if (args == nullptr || slots.size() < slot_count || given < signature.positional_only ||
      given > signature.positional.size() || signature.known_names.size() != slot_count) {
    return nullptr;
  }
  const std::size_t keyword_count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  if (given + keyword_count != slot_count) {
    return nullptr;
  }
  PyObject* const* names = &PyTuple_GET_ITEM(kwnames, 0);
  // Most calls name the keywords in declaration order: then the vector holds every value in
  // slot order already.
  std::size_t in_order = 0;
  while (in_order < keyword_count && names[in_order] == signature.known_names[given + in_order]) {
    ++in_order;
  }
  if (in_order == keyword_count) [[likely]] {
    return args;
  }
  std::copy_n(args, given, slots.begin());
  // The next commonest: the last two parameters named the other way round.
  PyObject* const* values = args + given;
  if (keyword_count == 2 && names[0] == signature.known_names[given + 1] && names[1] == signature.known_names[given]) {
    slots[given] = values[1];
    slots[given + 1] = values[0];
    return slots.data();
  }
  // Otherwise each parameter after the positional ones is looked for among the keywords by the
  // name remembered for it. Parameters have distinct names, so they take distinct keywords,
  // and there are as many keywords as such parameters: none is left over, for a positional
  // parameter or an unknown name.
  for (std::size_t parameter = given; parameter < slot_count; ++parameter) {
    PyObject* const name = signature.known_names[parameter];
    std::size_t keyword = 0;
    while (names[keyword] != name) {
      if (++keyword == keyword_count) {
        std::fill_n(slots.begin(), slot_count, nullptr);
        return nullptr;
      }
    }
    slots[parameter] = values[keyword];
  }
  return slots.data();
}

// The calls that cannot fail to bind, bound without any failure to report: every parameter by
// position (bind_positional_call), or every parameter given once by position or by a keyword
// named with a str the binder has matched before (bind_known_keywords). Null, with the slots
// null again, for every other call, which bind_arguments binds by the full rules.
[[nodiscard, gnu::always_inline]] inline PyObject* const* bind_common_call(const SignatureDef& signature,
                                                                           PyObject* const* args, Py_ssize_t nargs,
                                                                           PyObject* kwnames,
                                                                           std::span<PyObject*> slots) noexcept {
  if (PyObject* const* bound = bind_positional_call(signature, args, nargs, kwnames)) [[likely]] {
    return bound;
  }
  return kwnames != nullptr ? bind_known_keywords(signature, args, nargs, kwnames, slots) : nullptr;
}

}  // namespace qelt
