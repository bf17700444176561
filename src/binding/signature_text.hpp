// Reads a signature written as Python writes it, "f(a, /, b=None, *, c)", into a SignatureDef.
#pragma once

#include "binding/binder.hpp"
#include "text/template_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace qelt {

// What a signature's text can get wrong.
enum class SignatureTextFault {
  none,
  not_a_name_and_parameters,
  not_an_identifier,
  name_used_twice,
  default_not_none,
  required_after_optional,
  misplaced_slash,
  misplaced_star,
  collector,
  too_many_parameters,
};

// The compiler names the function a constant evaluation could not call. So each fault of a
// signature's text is a function of its own, declared and never defined, named for the fault.
namespace signature_text_faults {
void the_text_is_not_a_name_then_parameters_in_parentheses() noexcept;
void a_name_is_not_an_identifier() noexcept;
void a_name_is_used_twice() noexcept;
void a_default_is_not_None() noexcept;
void a_required_positional_parameter_follows_an_optional_one() noexcept;
void a_slash_stands_first_twice_or_after_the_star() noexcept;
void a_star_stands_twice_or_without_keyword_only_parameters_after_it() noexcept;
void star_args_and_star_star_kwargs_are_not_supported() noexcept;
void the_signature_has_more_than_64_parameters() noexcept;
}  // namespace signature_text_faults

namespace detail {

// A parameter as its text declares it.
struct ReadParameter {
  std::string_view name;
  bool keyword_only = false;
  bool required = true;
};

inline constexpr std::size_t max_read_parameters = 64;

// A signature's text, read; fault says what is wrong with it, if anything.
struct ReadSignature {
  SignatureTextFault fault = SignatureTextFault::none;
  std::string_view function;
  std::array<ReadParameter, max_read_parameters> parameters{};
  std::size_t count = 0;
  std::size_t positional = 0;
  std::size_t positional_only = 0;
  std::size_t required_positional = 0;
};

[[nodiscard]] constexpr std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// The index of the first character of text that is one of wanted, or npos. A loop of its own
// rather than string_view's find: g++ cannot evaluate that one at compile time when the
// undefined-behaviour sanitizer instruments its pointer test.
[[nodiscard]] constexpr std::size_t index_of_any(std::string_view text, std::string_view wanted) noexcept {
  for (std::size_t index = 0; index < text.size(); ++index) {
    for (const char character : wanted) {
      if (text[index] == character) {
        return index;
      }
    }
  }
  return std::string_view::npos;
}

// An ASCII identifier that is no keyword of Python's. Names beyond ASCII are for signatures
// made at run time.
[[nodiscard]] constexpr bool is_identifier(std::string_view text) noexcept {
  constexpr std::array<std::string_view, 35> keywords{
      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
      "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !letter(text.front())) {
    return false;
  }
  if (!std::ranges::all_of(text, [&](char c) { return letter(c) || digit(c); })) {
    return false;
  }
  return std::ranges::find(keywords, text) == keywords.end();
}

// Reads one parameter, or a "/" or "*", into read; false with read.fault set on a fault.
constexpr bool read_item(std::string_view item, ReadSignature& read, bool& slash_seen, bool& star_seen) noexcept {
  const auto fail = [&](SignatureTextFault fault) {
    read.fault = fault;
    return false;
  };
  if (item == "/") {
    // After the positional-only parameters: at least one, and no keyword-only one yet.
    if (slash_seen || star_seen || read.positional == 0) {
      return fail(SignatureTextFault::misplaced_slash);
    }
    slash_seen = true;
    read.positional_only = read.positional;
    return true;
  }
  if (item == "*") {
    if (star_seen) {
      return fail(SignatureTextFault::misplaced_star);
    }
    star_seen = true;
    return true;
  }
  if (item.starts_with('*')) {
    return fail(SignatureTextFault::collector);
  }
  const std::size_t equals = index_of_any(item, "=");
  const std::string_view name = trimmed(item.substr(0, equals));
  const bool required = equals == std::string_view::npos;
  if (!is_identifier(name)) {
    return fail(SignatureTextFault::not_an_identifier);
  }
  if (!required && trimmed(item.substr(equals + 1)) != "None") {
    return fail(SignatureTextFault::default_not_none);
  }
  for (std::size_t earlier = 0; earlier < read.count; ++earlier) {
    if (read.parameters[earlier].name == name) {
      return fail(SignatureTextFault::name_used_twice);
    }
  }
  if (read.count == max_read_parameters) {
    return fail(SignatureTextFault::too_many_parameters);
  }
  if (!star_seen) {
    // A call fills positional parameters from the left, so the required ones lead.
    if (required && read.required_positional != read.positional) {
      return fail(SignatureTextFault::required_after_optional);
    }
    read.required_positional += required ? 1 : 0;
    ++read.positional;
  }
  read.parameters[read.count++] = {.name = name, .keyword_only = star_seen, .required = required};
  return true;
}

// Reads "name(parameters)", with blanks around any part. Stops at the first fault.
[[nodiscard]] constexpr ReadSignature read_signature(std::string_view text) noexcept {
  ReadSignature read;
  text = trimmed(text);
  const std::size_t open = index_of_any(text, "(");
  if (open == std::string_view::npos || !text.ends_with(')')) {
    read.fault = SignatureTextFault::not_a_name_and_parameters;
    return read;
  }
  read.function = trimmed(text.substr(0, open));
  if (!is_identifier(read.function)) {
    read.fault = SignatureTextFault::not_an_identifier;
    return read;
  }
  std::string_view rest = trimmed(text.substr(open + 1, text.size() - open - 2));
  bool slash_seen = false;
  bool star_seen = false;
  while (!rest.empty()) {
    const std::size_t comma = index_of_any(rest, ",");
    const std::string_view item = trimmed(rest.substr(0, comma));
    if (item.empty() || index_of_any(item, "()") != std::string_view::npos) {
      read.fault = SignatureTextFault::not_a_name_and_parameters;
      return read;
    }
    if (!read_item(item, read, slash_seen, star_seen)) {
      return read;
    }
    rest = comma == std::string_view::npos ? std::string_view() : trimmed(rest.substr(comma + 1));
  }
  // A bare star says that keyword-only parameters follow; one must.
  if (star_seen && read.count == read.positional) {
    read.fault = SignatureTextFault::misplaced_star;
  }
  return read;
}

// The signature read, or no constant at all when the text has a fault: the compiler's error
// then names the function of that fault.
consteval ReadSignature checked_read(const ReadSignature& read) noexcept {
  namespace faults = signature_text_faults;
  switch (read.fault) {
    case SignatureTextFault::none:
      break;
    case SignatureTextFault::not_a_name_and_parameters:
      faults::the_text_is_not_a_name_then_parameters_in_parentheses();
      break;
    case SignatureTextFault::not_an_identifier:
      faults::a_name_is_not_an_identifier();
      break;
    case SignatureTextFault::name_used_twice:
      faults::a_name_is_used_twice();
      break;
    case SignatureTextFault::default_not_none:
      faults::a_default_is_not_None();
      break;
    case SignatureTextFault::required_after_optional:
      faults::a_required_positional_parameter_follows_an_optional_one();
      break;
    case SignatureTextFault::misplaced_slash:
      faults::a_slash_stands_first_twice_or_after_the_star();
      break;
    case SignatureTextFault::misplaced_star:
      faults::a_star_stands_twice_or_without_keyword_only_parameters_after_it();
      break;
    case SignatureTextFault::collector:
      faults::star_args_and_star_star_kwargs_are_not_supported();
      break;
    case SignatureTextFault::too_many_parameters:
      faults::the_signature_has_more_than_64_parameters();
      break;
  }
  return read;
}

// The signature of a text, kept for the life of the process: its names point into the text.
template <TemplateText text>
struct ParsedSignature {
  static constexpr ReadSignature read = checked_read(read_signature(text.view()));

  static constexpr auto positional = [] {
    std::array<std::string_view, read.positional> names{};
    for (std::size_t index = 0; index < names.size(); ++index) {
      names[index] = read.parameters[index].name;
    }
    return names;
  }();

  static constexpr auto keyword_only = [] {
    std::array<KeywordOnlyParameter, read.count - read.positional> parameters{};
    for (std::size_t index = 0; index < parameters.size(); ++index) {
      const ReadParameter& parameter = read.parameters[read.positional + index];
      parameters[index] = {.name = parameter.name, .required = parameter.required};
    }
    return parameters;
  }();

  static constexpr SignatureDef definition{
      .function = read.function,
      .positional = positional,
      .keyword_only = keyword_only,
      .owner_class = {},
      .positional_only = read.positional_only,
      .required_positional = read.required_positional,
  };
};

}  // namespace detail

// The signature of a text, read when the module is built.
template <TemplateText text>
inline constexpr const SignatureDef& signature_of = detail::ParsedSignature<text>::definition;

}  // namespace qelt
