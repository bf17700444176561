#include "boundary/binder.hpp"

#include "boundary/api_call.hpp"
#include "boundary/fault.hpp"
#include "boundary/text.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qelt {
namespace {

std::string display_name(const SignatureDef& signature) {
  std::string name;
  if (!signature.owner_class.empty()) {
    name += signature.owner_class;
    name += '.';
  }
  name += signature.function;
  name += "()";
  return name;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
template <class Names>
std::string joined_names(const Names& names) {
  std::string text;
  const std::size_t count = names.size();
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) {
      text += count == 2 ? " and " : (index + 1 == count ? ", and " : ", ");
    }
    text += '\'';
    text += names[index];
    text += '\'';
  }
  return text;
}

PendingError type_error(std::string message) {
  return PendingError::with_message(&PyExc_TypeError, std::move(message));
}

PendingError surplus_positional(const SignatureDef& signature, Py_ssize_t given) {
  std::string message = display_name(signature) + " takes ";
  if (signature.required_positional < signature.positional.size()) {
    message += "from " + std::to_string(signature.required_positional) + " to ";
  }
  message += std::to_string(signature.positional.size()) + " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was given" : " were given");
  return type_error(std::move(message));
}

PendingError multiple_values(const SignatureDef& signature, std::string_view name) {
  std::string message = display_name(signature) + " got multiple values for argument '";
  message += name;
  message += '\'';
  return type_error(std::move(message));
}

PendingError unexpected_keyword(const SignatureDef& signature, PyObject* name) {
  std::string message = display_name(signature) + " got an unexpected keyword argument '";
  message += display_text(name).view();
  message += '\'';
  return type_error(std::move(message));
}

PendingError missing_arguments(const SignatureDef& signature, const std::vector<std::string_view>& names,
                               std::string_view kind) {
  std::string message = display_name(signature) + " missing " + std::to_string(names.size()) + " required ";
  message += kind;
  message += names.size() == 1 ? " argument: " : " arguments: ";
  message += joined_names(names);
  return type_error(std::move(message));
}

// A call whose vector is null although it passes arguments (the vector may be null only when
// the call passes none) is broken: refused the way the interpreter refuses such calls.
[[gnu::cold, gnu::noinline]] PendingError broken_call() {
  PyErr_BadInternalCall();
  return PendingError::fetch();
}

// The interpreter's UTF-8 view of a name. For the compact ASCII strings it makes for
// identifiers that view is the string's own data, read here without a call.
const char* utf8_view(PyObject* name, Py_ssize_t& size) noexcept {
  if (PyUnicode_IS_COMPACT_ASCII(name)) [[likely]] {
    size = PyUnicode_GET_LENGTH(name);
    return static_cast<const char*>(PyUnicode_DATA(name));
  }
  return PyUnicode_AsUTF8AndSize(name, &size);
}

bool same_text(std::string_view candidate, std::string_view name) noexcept {
  // Parameter names are short, so a plain loop beats a call to memcmp.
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

// The slot of a name object the binder has matched before, or slot_count().
std::size_t find_known_name(const SignatureDef& signature, PyObject* name) noexcept {
  for (std::size_t index = 0; index < signature.known_names.size(); ++index) {
    if (signature.known_names[index] == name) {
      return index;
    }
  }
  return signature.slot_count();
}

// Only interned strs are remembered: they are the ones callers pass again. The reference
// taken keeps the object, and so its address, from ever standing for another name.
void remember_name(const SignatureDef& signature, std::size_t parameter, PyObject* name) noexcept {
  if (parameter < signature.known_names.size() && signature.known_names[parameter] == nullptr &&
      PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
    signature.known_names[parameter] = Py_NewRef(name);
  }
}

// The UTF-8 text of a name already matched, which therefore has one.
std::string_view name_text(PyObject* name) noexcept {
  Py_ssize_t size = 0;
  const char* data = utf8_view(name, size);
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace

Status bind_arguments(const SignatureDef& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::span<PyObject*> slots) {
  if (slots.size() < signature.slot_count()) [[unlikely]] {
    raise_fault("bind_arguments was given " + std::to_string(slots.size()) + " slots for a signature of " +
                std::to_string(signature.slot_count()) + " parameters");
  }
  const std::size_t given = static_cast<std::size_t>(nargs);
  const std::size_t positional_count = signature.positional.size();

  // The common call, every parameter by position: the steps below would only confirm it.
  if (kwnames == nullptr && given == positional_count && signature.keyword_only.empty() && args != nullptr) [[likely]] {
    std::copy_n(args, given, slots.begin());
    return {};
  }

  // Past this, a null vector comes with no argument to read from it.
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

  std::vector<std::string_view> positional_only_conflicts;
  if (kwnames != nullptr) {
    const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t keyword = 0; keyword < keyword_count; ++keyword) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, keyword);
      // Not null: a call with keywords but no vector was refused above.
      PyObject* value = args[nargs + keyword];  // NOLINT(clang-analyzer-core.NullDereference)
      std::size_t parameter = find_known_name(signature, name);
      if (parameter == signature.slot_count()) {
        if (!PyUnicode_Check(name)) [[unlikely]] {
          return std::unexpected(conversion_error(name, RequiredType::str));
        }
        Py_ssize_t size = 0;
        const char* data = utf8_view(name, size);
        if (data == nullptr) [[unlikely]] {
          // Lone surrogates have no UTF-8 text, so the name can match no parameter.
          discard_pending_exception();
          return std::unexpected(unexpected_keyword(signature, name));
        }
        parameter = find_parameter(signature, std::string_view(data, static_cast<std::size_t>(size)));
        if (parameter == signature.slot_count()) [[unlikely]] {
          return std::unexpected(unexpected_keyword(signature, name));
        }
        remember_name(signature, parameter, name);
      }
      if (parameter < signature.positional_only) [[unlikely]] {
        positional_only_conflicts.push_back(name_text(name));
        continue;
      }
      if (slots[parameter] != nullptr) [[unlikely]] {
        return std::unexpected(multiple_values(signature, name_text(name)));
      }
      slots[parameter] = value;
    }
  }

  if (!positional_only_conflicts.empty()) [[unlikely]] {
    return std::unexpected(type_error(
        display_name(signature) +
        " got some positional-only arguments passed as keyword arguments: " + joined_names(positional_only_conflicts)));
  }

  // Only a gap after the positional arguments counts as missing; once there is one, every
  // required parameter without a value is listed, the leading ones included.
  const std::size_t required = signature.required_positional;
  if (given < required &&
      std::any_of(
          slots.begin() + static_cast<std::ptrdiff_t>(given), slots.begin() + static_cast<std::ptrdiff_t>(required),
          [](PyObject* slot) { return slot == nullptr; })) [[unlikely]] {
    std::vector<std::string_view> missing;
    for (std::size_t index = 0; index < required; ++index) {
      if (slots[index] == nullptr) {
        missing.push_back(signature.positional[index]);
      }
    }
    return std::unexpected(missing_arguments(signature, missing, "positional"));
  }

  std::vector<std::string_view> missing_keywords;
  for (std::size_t index = 0; index < signature.keyword_only.size(); ++index) {
    if (signature.keyword_only[index].required && slots[positional_count + index] == nullptr) [[unlikely]] {
      missing_keywords.push_back(signature.keyword_only[index].name);
    }
  }
  if (!missing_keywords.empty()) [[unlikely]] {
    return std::unexpected(missing_arguments(signature, missing_keywords, "keyword"));
  }
  return {};
}

}  // namespace qelt
