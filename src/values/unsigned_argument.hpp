// Reading an argument as an unsigned 64-bit integer, and the refusals when it is none.
#pragma once

#include "errors/pending_error.hpp"
#include "python/ref.hpp"
#include "scope/call_scope.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace qelt {

// How reading an argument as an unsigned 64-bit integer by the interpreter's rules went. The
// refusal is decided from this alone. Once an __index__ has run, the object may have changed,
// even its own type, so nothing about it is asked again.
enum class UnsignedConversion {
  converted,
  exact_out_of_range,  // an exact int below 0 or of 2^64 or more; nothing was called
  not_an_integer,      // neither an int nor of a type with __index__; nothing was called
  raised,              // PyNumber_Index or PyLong_AsUnsignedLongLong failed: its error is pending
};

namespace detail {

// Exact ints are read straight from their digits, which is what PyLong_AsUnsignedLongLong
// does too, less the calls. Three 30-bit digits hold 90 bits, of which 64 are wanted.
static_assert(PyLong_SHIFT == 30, "the interpreter's ints are read as 30-bit digits");
inline constexpr digit top_digit_limit = digit{1} << (64 - (2 * PyLong_SHIFT));
// lv_tag holds the digit count above three flag bits. The low two are the sign (0 positive,
// 1 zero, 2 negative). The third, from 3.14 on, marks the interpreter's own small ints (-5 to
// 256, to 1024 from 3.15). Those are read like any other int, so the flag is masked out of
// every comparison.
inline constexpr std::uintptr_t small_int_flag = std::uintptr_t{1} << 2;
inline constexpr std::uintptr_t zero_tag = 1;
[[nodiscard]] constexpr std::uintptr_t positive_tag(std::uintptr_t digit_count) noexcept {
  return digit_count << _PyLong_NON_SIZE_BITS;
}

// Whether PyNumber_Index would accept the object at all: an int, or a type with __index__.
[[nodiscard]] inline bool has_index(PyObject* object) noexcept {
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  return PyLong_Check(object) || (number != nullptr && number->nb_index != nullptr);
}

// PyLong_AsUnsignedLongLong of an int that PyNumber_Index returned; releases the int. Out of
// line, so that the int is not live across a call in the converting entry. That entry's frame
// is on the stack once per call nested through an __index__, so it is kept small.
[[gnu::noinline]] std::uint64_t index_value(PyObject* index) noexcept;

}  // namespace detail

// Reads an exact int of 0 to 2^64 - 1 from its representation, without a call. False for any
// other object, which then takes the interpreter's own conversion.
[[nodiscard, gnu::always_inline]] inline bool read_exact_u64(PyObject* object, std::uint64_t& value) noexcept {
  using detail::positive_tag;
  if (!PyLong_CheckExact(object)) [[unlikely]] {
    return false;
  }
  const auto* number = reinterpret_cast<const PyLongObject*>(object);
  const std::uintptr_t tag = number->long_value.lv_tag & ~detail::small_int_flag;
  const digit* digits = number->long_value.ob_digit;
  // Most ints passed are positive and below 2^30: one digit. One comparison of the tag tells.
  // PyUnstable_Long_IsCompact with PyUnstable_Long_CompactValue would also multiply by the
  // sign and test it, 4 instructions more per argument.
  if (tag == positive_tag(1)) [[likely]] {
    value = digits[0];
    return true;
  }
  // Zero's digit is not read: it has none.
  if (tag == detail::zero_tag) {
    value = 0;
    return true;
  }
  if (tag != positive_tag(2) && tag != positive_tag(3)) {
    return false;
  }
  const std::uint64_t low = digits[0] | (std::uint64_t{digits[1]} << PyLong_SHIFT);
  if (tag == positive_tag(2)) {
    value = low;
    return true;
  }
  if (digits[2] < detail::top_digit_limit) {
    value = low | (std::uint64_t{digits[2]} << (2 * PyLong_SHIFT));
    return true;
  }
  return false;
}

// The object as an unsigned 64-bit integer by the interpreter's rules: PyNumber_Index, then
// PyLong_AsUnsignedLongLong. An object that they would refuse without running any of its own
// code is refused here, before the call.
[[nodiscard, gnu::always_inline]] inline UnsignedConversion convert_u64(PyObject* object, std::uint64_t& value) {
  if (read_exact_u64(object, value)) {
    return UnsignedConversion::converted;
  }
  // An exact int that could not be read is out of range.
  if (PyLong_CheckExact(object)) {
    return UnsignedConversion::exact_out_of_range;
  }
  if (!detail::has_index(object)) {
    return UnsignedConversion::not_an_integer;
  }
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) {
    return UnsignedConversion::raised;
  }
  value = detail::index_value(index);
  // All ones is also the failure value; only a pending exception tells them apart.
  return value != std::numeric_limits<unsigned long long>::max() || PyErr_Occurred() == nullptr
             ? UnsignedConversion::converted
             : UnsignedConversion::raised;
}

namespace detail {

// The refusals of u64_refusal, each made only once it is certain.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError out_of_range(PyObject* number);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError not_an_integer(const OpenScope& scope, PyObject* object,
                                                                    std::string_view parameter);
[[nodiscard, gnu::cold, gnu::noinline]] PendingError qualify_argument_error(const OpenScope& scope,
                                                                            std::string_view parameter,
                                                                            PendingError error);

}  // namespace detail

// The error of a parameter whose argument convert_u64 did not convert, as the interpreter
// gives it; a TypeError of the conversion is restated for the parameter. For the outcome
// `raised`, it takes the pending error.
[[nodiscard, gnu::always_inline]] inline PendingError u64_refusal(const OpenScope& scope, UnsignedConversion outcome,
                                                                  PyObject* object, std::string_view parameter) {
  switch (outcome) {
    case UnsignedConversion::exact_out_of_range:
      return detail::out_of_range(object);
    case UnsignedConversion::not_an_integer:
      return detail::not_an_integer(scope, object, parameter);
    case UnsignedConversion::converted:
    case UnsignedConversion::raised:
      break;
  }
  return detail::qualify_argument_error(scope, parameter, PendingError::fetch());
}

}  // namespace qelt
