// The full rules of argument binding and their refusals, written once for every signature.
#pragma once

#include "binding/binder.hpp"
#include "errors/display_text.hpp"
#include "errors/errors.hpp"
#include "python/api_call.hpp"
#include "text/ascii_str.hpp"
#include "text/kept_message.hpp"
#include "text/message_text.hpp"
#include "text/read_utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qelt {

// Where the full rules read a signature from. Every function that they reach takes one, so
// that a fixed signature's binder and refusals are each a copy of their own, in which the
// signature is a constant. Adding a function then changes no other function's code: with one
// shared copy, link-time optimisation folds the signature into it while it has one caller
// only, and undoes that once it has two.
//
// A signature made at run time, read through a reference.
struct SignatureAtRunTime {
  const SignatureDef& definition;
  [[nodiscard]] const SignatureDef& get() const noexcept { return definition; }
};

// A signature fixed when the module is built.
template <const SignatureDef& fixed>
struct ConstantSignature {
  [[nodiscard]] static constexpr const SignatureDef& get() noexcept { return fixed; }
};

namespace detail {

// Literals in the choices below keep their lengths, which a bare const char* would lose.
using namespace std::string_view_literals;

// Every refusal is a TypeError whose message starts with the function's display name, "f()"
// or "K.m()". Each is made only once it is certain, out of line, and returns the failed Status
// itself, which the binder hands on with no object of its own to destroy. The display name is
// inlined into each, so that a fixed signature's texts are constants there.
[[gnu::always_inline]] inline MessageText& display_name(MessageText& message, const SignatureDef& signature) {
  if (!signature.owner_class.empty()) {
    message << signature.owner_class << ".";
  }
  return message << signature.function << "()";
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': the names at_index(i) for each i below count.
template <class NameAt>
[[gnu::always_inline]] inline void join_names(MessageText& message, std::size_t count, NameAt at_index) {
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) {
      message << (count == 2 ? " and "sv : (index + 1 == count ? ", and "sv : ", "sv));
    }
    message << "'" << at_index(index) << "'";
  }
}

template <class Signature>
[[nodiscard, gnu::cold, gnu::noinline]] Status surplus_positional(Signature of, Py_ssize_t given) {
  const SignatureDef& signature = of.get();
  MessageText message;
  display_name(message, signature) << " takes ";
  if (signature.required_positional < signature.positional.size()) {
    message << "from " << signature.required_positional << " to ";
  }
  message << std::uint64_t{signature.positional.size()} << " positional arguments but "
          << static_cast<std::uint64_t>(given) << (given == 1 ? " was given"sv : " were given"sv);
  return std::unexpected(composed_type_error(message.str()));
}

template <class Signature>
[[nodiscard, gnu::cold, gnu::noinline]] Status multiple_values(Signature of, std::string_view name) {
  MessageText message;
  display_name(message, of.get()) << " got multiple values for argument '" << name << "'";
  return std::unexpected(composed_type_error(message.str()));
}

template <class Signature>
[[nodiscard, gnu::cold, gnu::noinline]] Status unexpected_keyword(const OpenScope& scope, Signature of,
                                                                  PyObject* name) {
  MessageText message;
  display_name(message, of.get()) << " got an unexpected keyword argument '"
                                  << display_text(scope, name).in_scope().view() << "'";
  return std::unexpected(composed_type_error(message.str()));
}

// The missing-arguments refusal listing names(i) for every i below count for which
// missing(i), kept in *kept too when kept is not null.
template <class Missing, class Name>
[[nodiscard, gnu::always_inline]] inline Status missing_arguments_error(const SignatureDef& signature,
                                                                        std::size_t count, Missing missing, Name name,
                                                                        std::string_view kind, KeptMessage* kept) {
  std::size_t missing_count = 0;
  for (std::size_t index = 0; index < count; ++index) {
    missing_count += missing(index) ? 1U : 0U;
  }
  MessageText message;
  display_name(message, signature) << " missing " << std::uint64_t{missing_count} << " required " << kind
                                   << (missing_count == 1 ? " argument: "sv : " arguments: "sv);
  // The listed names in declaration order, found again by skipping the present ones.
  join_names(message, missing_count, [&, next = std::size_t{0}](std::size_t) mutable {
    while (!missing(next)) {
      ++next;
    }
    return name(next++);
  });
  if (kept != nullptr) {
    message.keep(*kept);
  }
  return std::unexpected(composed_type_error(message.str()));
}

// The required positional parameters whose slots are null, listed; kept in *kept too when kept
// is not null.
template <class Signature>
[[nodiscard, gnu::cold, gnu::noinline]] Status missing_positional_error(Signature of, std::span<PyObject* const> slots,
                                                                        KeptMessage* kept) {
  const SignatureDef& signature = of.get();
  return missing_arguments_error(
      signature, signature.required_positional, [&](std::size_t index) { return slots[index] == nullptr; },
      [&](std::size_t index) { return signature.positional[index]; }, "positional"sv, kept);
}

// The required keyword-only parameters whose slots are null, listed.
template <class Signature>
[[nodiscard, gnu::cold, gnu::noinline]] Status missing_keyword_only_error(Signature of,
                                                                          std::span<PyObject* const> slots) {
  const SignatureDef& signature = of.get();
  const std::size_t positional_count = signature.positional.size();
  return missing_arguments_error(
      signature, signature.keyword_only.size(),
      [&](std::size_t index) {
        return signature.keyword_only[index].required && slots[positional_count + index] == nullptr;
      },
      [&](std::size_t index) { return signature.keyword_only[index].name; }, "keyword"sv, nullptr);
}

[[gnu::always_inline]] inline bool same_text(std::string_view candidate, std::string_view name) noexcept {
  // The sizes first, so that the memcmp that std::equal over chars becomes runs only on a
  // candidate of the parameter name's length.
  return candidate.size() == name.size() && std::equal(candidate.begin(), candidate.end(), name.begin());
}

// The UTF-8 text of a keyword already matched to a parameter, which therefore has one.
[[gnu::always_inline]] inline std::string_view keyword_text(PyObject* name) noexcept {
  std::string_view text;
  static_cast<void>(read_utf8(name, text));
  return text;
}

// The refusal listing the keywords that name positional-only parameters, in the order they were
// passed. Every keyword was bound or is one of them, so each has a UTF-8 text: they are found
// again by it, counted and then listed, rather than kept in memory of C++'s own.
template <class Signature>
[[nodiscard, gnu::cold, gnu::noinline]] Status positional_only_passed_as_keywords(Signature of, PyObject* kwnames) {
  const SignatureDef& signature = of.get();
  const auto conflicts = [&](Py_ssize_t keyword) {
    const std::string_view name = keyword_text(PyTuple_GET_ITEM(kwnames, keyword));
    return std::ranges::any_of(signature.positional.first(signature.positional_only),
                               [&](std::string_view parameter) { return same_text(parameter, name); });
  };
  std::size_t count = 0;
  for (Py_ssize_t keyword = 0; keyword < PyTuple_GET_SIZE(kwnames); ++keyword) {
    count += conflicts(keyword) ? 1U : 0U;
  }
  MessageText message;
  display_name(message, signature) << " got some positional-only arguments passed as keyword arguments: ";
  join_names(message, count, [&, next = Py_ssize_t{0}](std::size_t) mutable {
    while (!conflicts(next)) {
      ++next;
    }
    return keyword_text(PyTuple_GET_ITEM(kwnames, next++));
  });
  return std::unexpected(composed_type_error(message.str()));
}

// The parameter's slot index: keyword-only parameters are looked up first, then positional
// ones. slot_count() when no parameter has the name.
[[gnu::always_inline]] inline std::size_t find_parameter(const SignatureDef& signature,
                                                         std::string_view name) noexcept {
  const std::size_t positional_count = signature.positional.size();
  for (std::size_t index = 0; index < signature.keyword_only.size(); ++index) {
    if (same_text(signature.keyword_only[index].name, name)) {
      return positional_count + index;
    }
  }
  for (std::size_t index = 0; index < positional_count; ++index) {
    if (same_text(signature.positional[index], name)) {
      return index;
    }
  }
  return signature.slot_count();
}

// The slot of the parameter whose interned name is the very object, or slot_count().
[[gnu::always_inline]] inline std::size_t find_interned_name(const SignatureDef& signature,
                                                             std::span<const ProcessCell> names,
                                                             PyObject* name) noexcept {
  const auto match = std::ranges::find_if(names, [name](const ProcessCell& cell) { return cell.get() == name; });
  const std::size_t found = static_cast<std::size_t>(match - names.begin());
  return found < names.size() ? found : signature.slot_count();
}

// The refusal of a call that leaves required positional parameters without a value, slots[i]
// null for each such parameter i, given positional arguments having been passed. With exactly
// one missing, the message is the same at every such refusal: it is copied from the cell kept
// for it, once composed.
template <class Signature>
[[gnu::always_inline]] inline Status missing_positional(Signature of, std::span<KeptMessage> kept_messages,
                                                        std::span<PyObject* const> slots, std::size_t given) {
  const std::size_t required = of.get().required_positional;
  std::size_t first = given;
  while (slots[first] != nullptr) {
    ++first;
  }
  std::size_t next = first + 1;
  while (next < required && slots[next] != nullptr) {
    ++next;
  }
  KeptMessage* kept = nullptr;
  if (next == required && first < kept_messages.size()) {
    kept = &kept_messages[first];
    if (!kept->empty()) [[likely]] {
      return std::unexpected(type_error(ascii_str(kept->text())));
    }
  }
  return missing_positional_error(of, slots, kept);
}

// Binds each keyword's value into the slot of the parameter it names. A keyword for a
// positional-only parameter is reported only once every keyword has been examined without
// another fault, listing all such keywords. args holds the keywords' values after the nargs
// positional ones.
template <class Signature>
[[gnu::always_inline]] inline Status bind_keywords(const OpenScope& scope, Signature of,
                                                   std::span<const ProcessCell> names, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
  const SignatureDef& signature = of.get();
  bool positional_only_conflicts = false;
  const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t keyword = 0; keyword < keyword_count; ++keyword) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, keyword);
    // Not null: a call with keywords but no vector is refused before its keywords are bound.
    PyObject* value = args[nargs + keyword];  // NOLINT(clang-analyzer-core.NullDereference)
    std::size_t parameter = find_interned_name(signature, names, name);
    if (parameter == signature.slot_count()) {
      if (!PyUnicode_Check(name)) [[unlikely]] {
        return std::unexpected(conversion_error(name, RequiredType::str));
      }
      std::string_view text;
      if (!read_utf8(name, text)) [[unlikely]] {
        // Lone surrogates have no UTF-8 text, so the name can match no parameter.
        discard_pending_exception();
        return unexpected_keyword(scope, of, name);
      }
      parameter = find_parameter(signature, text);
      if (parameter == signature.slot_count()) [[unlikely]] {
        return unexpected_keyword(scope, of, name);
      }
    }
    if (parameter < signature.positional_only) [[unlikely]] {
      positional_only_conflicts = true;
      continue;
    }
    if (slots[parameter] != nullptr) [[unlikely]] {
      return multiple_values(of, keyword_text(name));
    }
    slots[parameter] = value;
  }
  if (positional_only_conflicts) [[unlikely]] {
    return positional_only_passed_as_keywords(of, kwnames);
  }
  return {};
}

}  // namespace detail

// The rules of bind_arguments, for the signature of: inlined into the out-of-line binder of
// signatures made at run time, and into each fixed signature's own (FixedSignature::bind).
template <class Signature>
[[nodiscard, gnu::always_inline]] inline Status bind_by_full_rules(const OpenScope& scope, Signature of,
                                                                   const SignatureCells& cells, PyObject* const* args,
                                                                   Py_ssize_t nargs, PyObject* kwnames,
                                                                   std::span<PyObject*> slots) {
  const SignatureDef& signature = of.get();
  if (slots.size() < signature.slot_count()) [[unlikely]] {
    detail::refuse_short_slots(slots.size(), signature.slot_count());
  }
  const std::size_t given = static_cast<std::size_t>(nargs);
  const std::size_t positional_count = signature.positional.size();

  // A null vector comes with no argument to read from it.
  if (args == nullptr) [[unlikely]] {
    if (nargs != 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
      return std::unexpected(detail::broken_call());
    }
  }
  const std::size_t copied = given < positional_count ? given : positional_count;
  for (std::size_t index = 0; index < copied; ++index) {
    slots[index] = args[index];
  }
  if (given > positional_count) [[unlikely]] {
    return detail::surplus_positional(of, nargs);
  }

  if (kwnames != nullptr) {
    if (Status bound = detail::bind_keywords(scope, of, cells.names, args, nargs, kwnames, slots); !bound)
        [[unlikely]] {
      return bound;
    }
  }

  // Only a gap after the positional arguments counts as missing; once there is one, every
  // required parameter without a value is listed, the leading ones included. Without keywords,
  // every parameter after the positional arguments is left without a value.
  const std::size_t required = signature.required_positional;
  const auto gap_after_positional = [&] {
    return kwnames == nullptr || std::any_of(slots.begin() + static_cast<std::ptrdiff_t>(given),
                                             slots.begin() + static_cast<std::ptrdiff_t>(required),
                                             [](PyObject* slot) { return slot == nullptr; });
  };
  if (given < required && gap_after_positional()) [[unlikely]] {
    return detail::missing_positional(of, cells.missing_one_messages, slots, given);
  }

  for (std::size_t index = 0; index < signature.keyword_only.size(); ++index) {
    if (signature.keyword_only[index].required && slots[positional_count + index] == nullptr) [[unlikely]] {
      return detail::missing_keyword_only_error(of, slots);
    }
  }
  return {};
}

// Binds a fast call's arguments (the positional ones, then one value per keyword name) into
// one borrowed slot per parameter by the full rules: positional parameters first, then
// keyword-only ones. The slots must be null on entry. A call that does not fit is refused with
// the TypeError the interpreter would give for a Python function of the same signature. The
// commonest calls are bound before it, by bind_positional_call, or by known_keywords and
// bind_reordered_keywords.
//
// This one is for signatures made at run time. A fixed signature has a binder of its own,
// FixedSignature::bind, made from the same rules.
[[nodiscard]] Status bind_arguments(const OpenScope& scope, const SignatureDef& signature, const SignatureCells& cells,
                                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                    std::span<PyObject*> slots);

}  // namespace qelt
