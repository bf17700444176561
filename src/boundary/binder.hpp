#pragma once

#include "boundary/pending_error.hpp"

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

  [[nodiscard]] constexpr std::size_t slot_count() const noexcept { return positional.size() + keyword_only.size(); }
};

// Binds a fast call's arguments (the positional ones, then one value per keyword name) into
// one borrowed slot per parameter: positional parameters first, then keyword-only ones. The
// slots must be null on entry. A call that does not fit is refused with the TypeError the
// interpreter would give for a Python function of the same signature.
[[nodiscard]] Status bind_arguments(const SignatureDef& signature, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames, std::span<PyObject*> slots);

namespace detail {

// The slot of a name object the binder has matched before, or slot_count().
[[nodiscard]] inline std::size_t find_known_name(const SignatureDef& signature, PyObject* name) noexcept {
  for (std::size_t index = 0; index < signature.known_names.size(); ++index) {
    if (signature.known_names[index] == name) {
      return index;
    }
  }
  return signature.slot_count();
}

// The common call with keywords: every parameter given once, the keywords named with strs the
// binder has matched before and so found by identity alone, none of them positional-only.
// Where the bound values stand, or null for anything else, which is left to the full rules.
[[nodiscard]] inline PyObject* const* bind_known_keywords(const SignatureDef& signature, PyObject* const* args,
                                                          std::size_t given, PyObject* kwnames,
                                                          std::span<PyObject*> slots) noexcept {
  const std::size_t slot_count = signature.slot_count();
  const std::size_t keyword_count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  // A keyword for a positional-only parameter is refused; past the positional arguments there is none.
  if (args == nullptr || given < signature.positional_only || given > signature.positional.size() ||
      given + keyword_count != slot_count || signature.known_names.size() != slot_count) {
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
  for (std::size_t keyword = 0; keyword < keyword_count; ++keyword) {
    // Each keyword fills a slot after the positional ones, and a slot of its own: with as many
    // arguments as slots, none is left without a value.
    const std::size_t parameter = find_known_name(signature, names[keyword]);
    if (parameter < given || parameter >= slot_count || slots[parameter] != nullptr) {
      std::ranges::fill(slots, nullptr);
      return nullptr;
    }
    slots[parameter] = args[given + keyword];
  }
  return slots.data();
}

}  // namespace detail

// The calls that cannot fail to bind, bound without any failure to report: every parameter by
// position, or every parameter given once, by position or by a keyword named with a str the
// binder has matched before (so found by identity). Returns where the bound values stand, one
// per parameter in slot order: the argument vector itself when it holds them so, else the
// slots, filled. Null, with the slots null again, for every other call, which bind_arguments
// binds by the full rules. Inlined into each entry.
[[nodiscard, gnu::always_inline]] inline PyObject* const* bind_common_call(const SignatureDef& signature,
                                                                           PyObject* const* args, Py_ssize_t nargs,
                                                                           PyObject* kwnames,
                                                                           std::span<PyObject*> slots) noexcept {
  if (slots.size() < signature.slot_count()) [[unlikely]] {
    return nullptr;
  }
  const std::size_t given = static_cast<std::size_t>(nargs);
  // Every parameter by position: the full rules would only confirm it.
  if (kwnames == nullptr && given == signature.positional.size() && signature.keyword_only.empty() && args != nullptr)
      [[likely]] {
    return args;
  }
  return kwnames != nullptr ? detail::bind_known_keywords(signature, args, given, kwnames, slots) : nullptr;
}

}  // namespace qelt
