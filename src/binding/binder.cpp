#include "binding/binder.hpp"

#include "errors/display_text.hpp"
#include "errors/errors.hpp"
#include "fault/fault.hpp"
#include "python/api_call.hpp"
#include "text/ascii_str.hpp"
#include "text/message_text.hpp"
#include "text/read_utf8.hpp"
#include "text/utf8_str.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace qelt {
namespace {

// Literals in the choices below keep their lengths, which a bare const char* would lose.
using namespace std::string_view_literals;

[[noreturn, gnu::cold, gnu::noinline]] void refuse_short_slots(std::size_t given, std::size_t needed) {
  raise_fault("bind_arguments was given " + std::to_string(given) + " slots for a signature of " +
              std::to_string(needed) + " parameters");
}

// Every refusal is a TypeError whose message starts with the function's display name, "f()"
// or "K.m()". Built only once the refusal is certain, and never inlined into an entry.
MessageText& display_name(MessageText& message, const SignatureDef& signature) {
  if (!signature.owner_class.empty()) {
    message << signature.owner_class << ".";
  }
  return message << signature.function << "()";
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': the names at_index(i) for each i below count.
template <class NameAt>
void join_names(MessageText& message, std::size_t count, NameAt at_index) {
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) {
      message << (count == 2 ? " and "sv : (index + 1 == count ? ", and "sv : ", "sv));
    }
    message << "'" << at_index(index) << "'";
  }
}

[[gnu::cold, gnu::noinline]] PendingError surplus_positional(const SignatureDef& signature, Py_ssize_t given) {
  MessageText message;
  display_name(message, signature) << " takes ";
  if (signature.required_positional < signature.positional.size()) {
    message << "from " << signature.required_positional << " to ";
  }
  message << std::uint64_t{signature.positional.size()} << " positional arguments but "
          << static_cast<std::uint64_t>(given) << (given == 1 ? " was given"sv : " were given"sv);
  return composed_type_error(message.str());
}

[[gnu::cold, gnu::noinline]] PendingError multiple_values(const SignatureDef& signature, std::string_view name) {
  MessageText message;
  display_name(message, signature) << " got multiple values for argument '" << name << "'";
  return composed_type_error(message.str());
}

[[gnu::cold, gnu::noinline]] PendingError unexpected_keyword(const OpenScope& scope, const SignatureDef& signature,
                                                             PyObject* name) {
  MessageText message;
  display_name(message, signature) << " got an unexpected keyword argument '"
                                   << display_text(scope, name).in_scope().view() << "'";
  return composed_type_error(message.str());
}

// The missing-arguments refusal listing names(i) for every i below count for which
// missing(i), kept in *kept too when kept is not null.
template <class Missing, class Name>
[[gnu::cold, gnu::noinline]] PendingError missing_arguments_error(const SignatureDef& signature, std::size_t count,
                                                                  Missing missing, Name name, std::string_view kind,
                                                                  KeptMessage* kept) {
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
  return composed_type_error(message.str());
}

// The refusal of a call that leaves required positional parameters without a value, slots[i]
// being null for each of them; the first given slots hold the positional arguments. With only
// one missing, the message is the same at every such refusal: it is copied from the cell kept
// for it, once composed.
[[gnu::noinline]] Status missing_positional(const SignatureDef& signature, std::span<KeptMessage> kept_messages,
                                            std::span<PyObject* const> slots, std::size_t given) {
  const std::size_t required = signature.required_positional;
  const auto missing = [&](std::size_t index) { return slots[index] == nullptr; };
  std::size_t first = given;
  while (!missing(first)) {
    ++first;
  }
  std::size_t next = first + 1;
  while (next < required && !missing(next)) {
    ++next;
  }
  KeptMessage* kept = nullptr;
  if (next == required && first < kept_messages.size()) {
    kept = &kept_messages[first];
    if (!kept->empty()) [[likely]] {
      return std::unexpected(type_error(ascii_str(kept->text())));
    }
  }
  return std::unexpected(missing_arguments_error(
      signature, required, missing, [&](std::size_t index) { return signature.positional[index]; }, "positional"sv,
      kept));
}

// A call whose vector is null although it passes arguments (the vector may be null only when
// the call passes none) is broken: refused the way the interpreter refuses such calls.
[[gnu::cold, gnu::noinline]] PendingError broken_call() {
  PyErr_BadInternalCall();
  return PendingError::fetch();
}

bool same_text(std::string_view candidate, std::string_view name) noexcept {
  // The sizes first, so that the memcmp that std::equal over chars becomes runs only on a
  // candidate of the parameter name's length.
  return candidate.size() == name.size() && std::equal(candidate.begin(), candidate.end(), name.begin());
}

// The parameter's slot index: keyword-only parameters are looked up first, then positional
// ones. slot_count() when no parameter has the name.
std::size_t find_parameter(const SignatureDef& signature, std::string_view name) noexcept {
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
std::size_t find_interned_name(const SignatureDef& signature, std::span<const ProcessCell> names,
                               PyObject* name) noexcept {
  const auto match = std::ranges::find_if(names, [name](const ProcessCell& cell) { return cell.get() == name; });
  const std::size_t found = static_cast<std::size_t>(match - names.begin());
  return found < names.size() ? found : signature.slot_count();
}

// The UTF-8 text of a name already matched, which therefore has one.
std::string_view name_text(PyObject* name) noexcept {
  std::string_view text;
  static_cast<void>(read_utf8(name, text));
  return text;
}

// The refusal listing the keywords that name positional-only parameters, in the order they were
// passed. Every keyword was bound or is one of them, so each has a UTF-8 text: they are found
// again by it, counted and then listed, rather than kept in memory of C++'s own.
[[gnu::cold, gnu::noinline]] PendingError positional_only_passed_as_keywords(const SignatureDef& signature,
                                                                             PyObject* kwnames) {
  const auto conflicts = [&](Py_ssize_t keyword) {
    const std::string_view name = name_text(PyTuple_GET_ITEM(kwnames, keyword));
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
    return name_text(PyTuple_GET_ITEM(kwnames, next++));
  });
  return composed_type_error(message.str());
}

// Binds each keyword's value into the slot of the parameter it names. A keyword for a
// positional-only parameter is reported only once every keyword has been examined without
// another fault, listing all such keywords. args holds the keywords' values after the nargs
// positional ones.
Status bind_keywords(const OpenScope& scope, const SignatureDef& signature, std::span<const ProcessCell> names,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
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
        return std::unexpected(unexpected_keyword(scope, signature, name));
      }
      parameter = find_parameter(signature, text);
      if (parameter == signature.slot_count()) [[unlikely]] {
        return std::unexpected(unexpected_keyword(scope, signature, name));
      }
    }
    if (parameter < signature.positional_only) [[unlikely]] {
      positional_only_conflicts = true;
      continue;
    }
    if (slots[parameter] != nullptr) [[unlikely]] {
      return std::unexpected(multiple_values(signature, name_text(name)));
    }
    slots[parameter] = value;
  }
  if (positional_only_conflicts) [[unlikely]] {
    return std::unexpected(positional_only_passed_as_keywords(signature, kwnames));
  }
  return {};
}

}  // namespace

void intern_parameter_names(const SignatureDef& signature, std::span<ProcessCell> names) {
  if (names.size() != signature.slot_count()) [[unlikely]] {
    raise_fault("intern_parameter_names was given " + std::to_string(names.size()) + " cells for a signature of " +
                std::to_string(signature.slot_count()) + " parameters");
  }
  for (std::size_t slot = 0; slot < names.size(); ++slot) {
    if (names[slot].get() == nullptr) {
      PyObject* name = utf8_str(signature.parameter_name(slot)).release();
      PyUnicode_InternInPlace(&name);
      names[slot].fill(Ref::steal(name));
    }
  }
}

Status bind_arguments(const OpenScope& scope, const SignatureDef& signature, const SignatureCells& cells,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
  if (slots.size() < signature.slot_count()) [[unlikely]] {
    refuse_short_slots(slots.size(), signature.slot_count());
  }
  const std::size_t given = static_cast<std::size_t>(nargs);
  const std::size_t positional_count = signature.positional.size();

  // A null vector comes with no argument to read from it.
  if (args == nullptr) [[unlikely]] {
    if (nargs != 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
      return std::unexpected(broken_call());
    }
  }
  const std::size_t copied = given < positional_count ? given : positional_count;
  for (std::size_t index = 0; index < copied; ++index) {
    slots[index] = args[index];
  }
  if (given > positional_count) [[unlikely]] {
    return std::unexpected(surplus_positional(signature, nargs));
  }

  if (kwnames != nullptr) {
    if (Status bound = bind_keywords(scope, signature, cells.names, args, nargs, kwnames, slots); !bound) [[unlikely]] {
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
    return missing_positional(signature, cells.missing_one_messages, slots, given);
  }

  const auto keyword_only_missing = [&](std::size_t index) {
    return signature.keyword_only[index].required && slots[positional_count + index] == nullptr;
  };
  for (std::size_t index = 0; index < signature.keyword_only.size(); ++index) {
    if (keyword_only_missing(index)) [[unlikely]] {
      return std::unexpected(missing_arguments_error(
          signature, signature.keyword_only.size(), keyword_only_missing,
          [&](std::size_t parameter) { return signature.keyword_only[parameter].name; }, "keyword"sv, nullptr));
    }
  }
  return {};
}

}  // namespace qelt
