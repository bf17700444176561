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

PendingError type_error(std::string message) { return PendingError::with_message(&PyExc_TypeError, std::move(message)); }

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

// The index of the name in the list, comparing lengths before bytes.
template <class Parameters, class NameOf>
std::size_t find_name(const Parameters& parameters, std::string_view name, NameOf name_of) noexcept {
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    const std::string_view candidate = name_of(parameters[index]);
    if (candidate.size() == name.size() && candidate == name) {
      return index;
    }
  }
  return parameters.size();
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

  if (args != nullptr) {
    const std::size_t copied = given < positional_count ? given : positional_count;
    for (std::size_t index = 0; index < copied; ++index) {
      slots[index] = args[index];
    }
    if (given > positional_count) [[unlikely]] {
      return std::unexpected(surplus_positional(signature, nargs));
    }
  }

  std::vector<std::string_view> positional_only_conflicts;
  if (kwnames != nullptr) {
    const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t keyword = 0; keyword < keyword_count; ++keyword) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, keyword);
      PyObject* value = args[nargs + keyword];
      if (!PyUnicode_Check(name)) [[unlikely]] {
        return std::unexpected(conversion_error(name, RequiredType::str));
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(name, &size);
      if (data == nullptr) [[unlikely]] {
        // Lone surrogates have no UTF-8 text, so the name can match no parameter.
        discard_pending_exception();
        return std::unexpected(unexpected_keyword(signature, name));
      }
      const std::string_view text(data, static_cast<std::size_t>(size));

      const std::size_t keyword_only = find_name(signature.keyword_only, text, [](const KeywordOnlyParameter& p) { return p.name; });
      std::size_t slot = 0;
      if (keyword_only < signature.keyword_only.size()) {
        slot = positional_count + keyword_only;
      } else {
        const std::size_t positional = find_name(signature.positional, text, [](std::string_view p) { return p; });
        if (positional == positional_count) [[unlikely]] {
          return std::unexpected(unexpected_keyword(signature, name));
        }
        if (positional < signature.positional_only) [[unlikely]] {
          positional_only_conflicts.push_back(text);
          continue;
        }
        slot = positional;
      }
      if (slots[slot] != nullptr) [[unlikely]] {
        return std::unexpected(multiple_values(signature, text));
      }
      slots[slot] = value;
    }
  }

  if (!positional_only_conflicts.empty()) [[unlikely]] {
    return std::unexpected(type_error(display_name(signature) +
                                      " got some positional-only arguments passed as keyword arguments: " +
                                      joined_names(positional_only_conflicts)));
  }

  // Only a gap after the positional arguments counts as missing; once there is one, every
  // required parameter without a value is listed, the leading ones included.
  const std::size_t required = signature.required_positional;
  if (given < required && std::any_of(slots.begin() + static_cast<std::ptrdiff_t>(given),
                                      slots.begin() + static_cast<std::ptrdiff_t>(required),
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
