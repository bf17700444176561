// Reads a signature written as Python writes it, "f(a, /, b=None, *, c)", into a SignatureDef.
#pragma once

#include "binding/binder.hpp"
#include "text/template_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace qelt {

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

// A signature's text, read.
struct ReadSignature {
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

// Reads one parameter, or a "/" or "*", into read. A fault calls the function named for it,
// so that the read is no constant expression and the compiler's error names the fault.
consteval void read_item(std::string_view item, ReadSignature& read, bool& slash_seen, bool& star_seen) noexcept {
  namespace faults = signature_text_faults;
  if (item == "/") {
    // After the positional-only parameters: at least one, and no keyword-only one yet.
    if (slash_seen || star_seen || read.positional == 0) {
      faults::a_slash_stands_first_twice_or_after_the_star();
    }
    slash_seen = true;
    read.positional_only = read.positional;
    return;
  }
  if (item == "*") {
    if (star_seen) {
      faults::a_star_stands_twice_or_without_keyword_only_parameters_after_it();
    }
    star_seen = true;
    return;
  }
  if (item.starts_with('*')) {
    faults::star_args_and_star_star_kwargs_are_not_supported();
  }
  const std::size_t equals = index_of_any(item, "=");
  const std::string_view name = trimmed(item.substr(0, equals));
  const bool required = equals == std::string_view::npos;
  if (!is_identifier(name)) {
    faults::a_name_is_not_an_identifier();
  }
  if (!required && trimmed(item.substr(equals + 1)) != "None") {
    faults::a_default_is_not_None();
  }
  for (std::size_t earlier = 0; earlier < read.count; ++earlier) {
    if (read.parameters[earlier].name == name) {
      faults::a_name_is_used_twice();
    }
  }
  if (read.count == max_read_parameters) {
    faults::the_signature_has_more_than_64_parameters();
  }
  if (!star_seen) {
    // A call fills positional parameters from the left, so the required ones lead.
    if (required && read.required_positional != read.positional) {
      faults::a_required_positional_parameter_follows_an_optional_one();
    }
    read.required_positional += required ? 1 : 0;
    ++read.positional;
  }
  read.parameters[read.count++] = {.name = name, .keyword_only = star_seen, .required = required};
}

// Reads "name(parameters)", with blanks around any part. A fault ends the read as read_item's do.
[[nodiscard]] consteval ReadSignature read_signature(std::string_view text) noexcept {
  namespace faults = signature_text_faults;
  ReadSignature read;
  text = trimmed(text);
  const std::size_t open = index_of_any(text, "(");
  if (open == std::string_view::npos || !text.ends_with(')')) {
    faults::the_text_is_not_a_name_then_parameters_in_parentheses();
  }
  read.function = trimmed(text.substr(0, open));
  if (!is_identifier(read.function)) {
    faults::a_name_is_not_an_identifier();
  }
  std::string_view rest = trimmed(text.substr(open + 1, text.size() - open - 2));
  bool slash_seen = false;
  bool star_seen = false;
  while (!rest.empty()) {
    const std::size_t comma = index_of_any(rest, ",");
    const std::string_view item = trimmed(rest.substr(0, comma));
    if (item.empty() || index_of_any(item, "()") != std::string_view::npos) {
      faults::the_text_is_not_a_name_then_parameters_in_parentheses();
    }
    read_item(item, read, slash_seen, star_seen);
    rest = comma == std::string_view::npos ? std::string_view() : trimmed(rest.substr(comma + 1));
  }
  // A bare star says that keyword-only parameters follow; one must.
  if (star_seen && read.count == read.positional) {
    faults::a_star_stands_twice_or_without_keyword_only_parameters_after_it();
  }
  return read;
}

// The signature of a text, kept for the life of the process: its names point into the text.
template <TemplateText text>
struct ParsedSignature {
  static constexpr ReadSignature read = read_signature(text.view());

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
