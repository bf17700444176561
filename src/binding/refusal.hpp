// What a typed body refuses a call with: an exception type and a message, which may carry values.
#pragma once

#include "python/api_call.hpp"
#include "python/ref.hpp"
#include "text/template_text.hpp"
#include "text/utf8_str.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <tuple>
#include <utility>

namespace qelt {

// A value a refusal's message may show: a number, or a text that outlives the body (a literal,
// a parameter's name).
template <class T>
concept RefusalValue =
    std::same_as<T, std::uint64_t> || std::same_as<T, std::int64_t> || std::same_as<T, std::string_view>;

namespace refusal_text_faults {
// Declared and never defined: the compiler names it when a message's text has a fault.
void the_message_has_not_one_placeholder_per_value() noexcept;
}  // namespace refusal_text_faults

struct Refusal;

namespace detail {

// A stored value of a refusal: a number's bits, or a text.
struct StoredValue {
  std::uint64_t number = 0;
  std::string_view text;
};

inline constexpr std::size_t max_refusal_values = 4;

// The interpreter's conversion of a value of the type.
template <class Value>
consteval std::string_view conversion_of() noexcept {
  if constexpr (std::same_as<Value, std::uint64_t>) {
    return "%llu";
  } else if constexpr (std::same_as<Value, std::int64_t>) {
    return "%lld";
  } else {
    return "%.*s";  // a length, then the bytes
  }
}

// The interpreter's format of a message: each {} replaced by the conversion of its value's
// type, and each % doubled. Counts the characters when out is null.
template <class... Values>
constexpr std::size_t write_format(std::string_view text, char* out) {
  constexpr std::array<std::string_view, sizeof...(Values)> conversions{conversion_of<Values>()...};
  std::size_t size = 0;
  std::size_t value = 0;
  const auto put = [&](std::string_view piece) {
    for (const char character : piece) {
      if (out != nullptr) {
        out[size] = character;
      }
      ++size;
    }
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.substr(at, 2) == "{}") {
      if (value == conversions.size()) {
        refusal_text_faults::the_message_has_not_one_placeholder_per_value();
      }
      put(conversions[value++]);
      ++at;
    } else {
      put(text[at] == '%' ? std::string_view("%%") : text.substr(at, 1));
    }
  }
  if (value != conversions.size()) {
    refusal_text_faults::the_message_has_not_one_placeholder_per_value();
  }
  put(std::string_view("\0", 1));
  return size;
}

template <TemplateText text, class... Values>
inline constexpr auto refusal_format = [] {
  std::array<char, write_format<Values...>(text.view(), nullptr)> format{};
  write_format<Values...>(text.view(), format.data());
  return format;
}();

// The arguments of the interpreter's format for one stored value.
template <class Value>
auto format_arguments(const StoredValue& stored) noexcept {
  if constexpr (std::same_as<Value, std::uint64_t>) {
    return std::tuple(static_cast<unsigned long long>(stored.number));
  } else if constexpr (std::same_as<Value, std::int64_t>) {
    return std::tuple(static_cast<long long>(static_cast<std::int64_t>(stored.number)));
  } else {
    return std::tuple(static_cast<int>(stored.text.size()), stored.text.data());
  }
}

template <TemplateText text, class... Values, std::size_t... index>
PyObject* compose_message(const std::array<StoredValue, max_refusal_values>& stored,
                          std::index_sequence<index...> /*values*/) noexcept {
  return std::apply(
      [](auto... arguments) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the interpreter's own formatter
        return PyUnicode_FromFormat(refusal_format<text, Values...>.data(), arguments...);
      },
      std::tuple_cat(format_arguments<Values>(stored[index])...));
}

}  // namespace detail

// What a typed body refuses a call with: the type of the exception, one of the interpreter's
// PyExc_* variables (read when it is raised), and its message. The message is a literal, or a
// literal with values (Refusal::with_values), which the interpreter formats into its own str
// when the refusal is raised: C++ is asked for no memory either way.
struct Refusal {
  template <std::size_t size>
  consteval Refusal(PyObject* const* exception_type, const char (&text)[size]) noexcept
      : type(exception_type), message(text, size - 1) {}

  // A refusal whose message shows the values, each at a {} of text in turn:
  //   Refusal::with_values<"needs b <= a, got {} and {}">(&PyExc_ValueError, a, b)
  template <TemplateText text, RefusalValue... Values>
    requires(sizeof...(Values) <= detail::max_refusal_values)
  [[nodiscard]] static Refusal with_values(PyObject* const* exception_type, Values... values) noexcept {
    static_assert(detail::refusal_format<text, Values...>.size() > 0);
    Refusal refusal(exception_type);
    refusal.compose = [](const Refusal& made) {
      return detail::compose_message<text, Values...>(made.values, std::index_sequence_for<Values...>());
    };
    std::size_t index = 0;
    ((store(refusal.values[index++], values)), ...);
    return refusal;
  }

  // The message as a new str.
  [[nodiscard]] Ref message_str() const {
    return compose != nullptr ? must_succeed(compose(*this)) : utf8_str(message);
  }

  PyObject* const* type;
  std::string_view message;
  PyObject* (*compose)(const Refusal&) = nullptr;
  std::array<detail::StoredValue, detail::max_refusal_values> values{};

 private:
  explicit Refusal(PyObject* const* exception_type) noexcept : type(exception_type) {}

  static void store(detail::StoredValue& stored, std::uint64_t value) noexcept { stored.number = value; }
  static void store(detail::StoredValue& stored, std::int64_t value) noexcept {
    stored.number = static_cast<std::uint64_t>(value);
  }
  static void store(detail::StoredValue& stored, std::string_view value) noexcept { stored.text = value; }
};

// The outcome of a typed body that may refuse: its new reference (null with the interpreter's
// error pending when an object it could not do without could not be made), or its refusal.
using Refusable = std::expected<PyObject*, Refusal>;

}  // namespace qelt
