#pragma once

#include "boundary/pending_error.hpp"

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

}  // namespace qelt
