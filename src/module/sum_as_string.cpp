#include "module/sum_as_string.hpp"

#include "boundary/api_call.hpp"
#include "boundary/binder.hpp"
#include "boundary/entry.hpp"
#include "boundary/errors.hpp"
#include "boundary/text.hpp"
#include "boundary/thread_exit.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace qelt {
namespace {

constexpr std::array<std::string_view, 2> parameter_names{"a", "b"};
constinit std::array<PyObject*, parameter_names.size()> known_parameter_names{};
constinit std::array<KeptMessage, parameter_names.size()> missing_parameter_messages{};

constexpr SignatureDef signature{
    .function = "sum_as_string",
    .positional = parameter_names,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 2,
    .known_names = known_parameter_names,
    .missing_one_messages = missing_parameter_messages,
};

// The embedded signature line lets the interpreter derive __text_signature__ "(a, b)".
constexpr char name_text[] = "sum_as_string";
constexpr char doc_text[] = "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.";

// Exact ints are read straight from their digits, which is what PyLong_AsUnsignedLongLong
// does too, less the calls. Three 30-bit digits hold 90 bits, of which 64 are wanted.
static_assert(PyLong_SHIFT == 30, "the interpreter's ints are read as 30-bit digits");
constexpr digit top_digit_limit = digit{1} << (64 - (2 * PyLong_SHIFT));
// lv_tag holds the digit count above three flag bits: the low two are the sign (0 positive,
// 1 zero, 2 negative), the third is not used by 3.12 and is left out of every comparison.
constexpr std::uintptr_t unused_flag = std::uintptr_t{1} << 2;
constexpr std::uintptr_t zero_tag = 1;
constexpr std::uintptr_t negative_sign = 2;
constexpr std::uintptr_t positive_tag(std::uintptr_t digit_count) noexcept {
  return digit_count << _PyLong_NON_SIZE_BITS;
}

// The value of an exact int of 0 to 2^64 - 1, read from its representation; false for any
// other object, which takes the interpreter's own conversion instead.
[[gnu::always_inline]] inline bool read_exact_u64(PyObject* object, std::uint64_t& value) noexcept {
  if (!PyLong_CheckExact(object)) [[unlikely]] {
    return false;
  }
  const auto* number = reinterpret_cast<const PyLongObject*>(object);
  const std::uintptr_t tag = number->long_value.lv_tag & ~unused_flag;
  const digit* digits = number->long_value.ob_digit;
  // Most ints passed are positive and below 2^30, one digit.
  if (tag == positive_tag(1)) [[likely]] {
    value = digits[0];
    return true;
  }
  // Zero's digit is not read: it has none.
  if (tag == zero_tag) {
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
  if (digits[2] < top_digit_limit) {
    value = low | (std::uint64_t{digits[2]} << (2 * PyLong_SHIFT));
    return true;
  }
  return false;
}

// Whether PyNumber_Index would accept the object at all: an int, or a type with __index__.
bool has_index(PyObject* object) noexcept {
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  return PyLong_Check(object) || (number != nullptr && number->nb_index != nullptr);
}

// PyNumber_Index's own refusal of such an object, stated for the parameter from the start
// rather than raised and then restated: the same text, and, as a restated error has, no
// cause and a suppressed context. The type name is cut as the interpreter's "%.200s" cuts it.
[[gnu::cold, gnu::noinline]] PendingError not_an_integer(PyObject* object, std::string_view name) {
  constexpr std::size_t type_name_limit = 200;
  const char* type_name = Py_TYPE(object)->tp_name;
  MessageText message;
  message << "argument '" << name << "': '" << std::string_view(type_name, ::strnlen(type_name, type_name_limit))
          << "' object cannot be interpreted as an integer";
  PendingError error = type_error(message.str_replacing_ill_formed());
  // PyException_SetCause sets __suppress_context__ as well.
  PyException_SetCause(error.materialise(), nullptr);
  return error;
}

// A conversion error of the parameter: an exact TypeError is restated as
// "argument '{name}': {text}", keeping only its cause; anything else passes unchanged.
[[gnu::cold, gnu::noinline]] PendingError qualify_argument_error(std::string_view name, PendingError error) {
  PyObject* exception = error.materialise();
  if (Py_TYPE(exception) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    return error;
  }
  MessageText message;
  // The exception's __str__ is Python code.
  message << "argument '" << name
          << "': " << abandon_on_thread_exit([&] { return display_text(exception); }, error).in_scope().view();
  PendingError qualified = type_error(message.str());
  // PyException_SetCause takes over the cause's reference and sets __suppress_context__.
  PyException_SetCause(qualified.materialise(), PyException_GetCause(exception));
  return qualified;
}

// PyLong_AsUnsignedLongLong of an int that PyNumber_Index returned, releasing the int. Out of
// line, so that the int is not live across a call in the entry that converts, whose frame is on
// the stack of every call nested through an __index__.
[[gnu::noinline]] std::uint64_t index_value(PyObject* index) noexcept {
  const std::uint64_t value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  return value;
}

// The object as an unsigned 64-bit integer by the interpreter's rules: PyNumber_Index, then
// PyLong_AsUnsignedLongLong. False when either failed, which leaves its exception pending, or
// when the object is an exact int out of range or cannot be indexed at all.
[[gnu::always_inline]] inline bool converted(PyObject* object, std::uint64_t& value) {
  if (read_exact_u64(object, value)) {
    return true;
  }
  // An exact int that could not be read is out of range.
  if (PyLong_CheckExact(object) || !has_index(object)) {
    return false;
  }
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) {
    return false;
  }
  value = index_value(index);
  // All ones is also the failure value; only a pending exception tells them apart.
  return value != std::numeric_limits<unsigned long long>::max() || PyErr_Occurred() == nullptr;
}

// PyLong_AsUnsignedLongLong's own refusal of an exact int out of range, made without the call.
[[gnu::noinline]] PendingError out_of_range(PyObject* number) {
  const std::uintptr_t sign = reinterpret_cast<const PyLongObject*>(number)->long_value.lv_tag & _PyLong_SIGN_MASK;
  const std::string_view message =
      sign == negative_sign ? "can't convert negative int to unsigned" : "int too big to convert";
  return overflow_error(new_str(message));
}

// The error of an argument that converted() refused.
[[gnu::always_inline]] inline PendingError refusal(PyObject* object, std::string_view name) {
  if (PyLong_CheckExact(object)) {
    return out_of_range(object);
  }
  if (!has_index(object)) {
    return not_an_integer(object, name);
  }
  return qualify_argument_error(name, PendingError::fetch());
}

constexpr std::size_t max_digits = std::numeric_limits<std::uint64_t>::digits10 + 1;

// How many decimal digits the value has: its bit width gives the count to within one.
std::size_t digit_count(std::uint64_t value) noexcept {
  static constexpr std::array<std::uint64_t, max_digits> powers = [] {
    std::array<std::uint64_t, max_digits> table{};
    std::uint64_t power = 1;
    for (std::uint64_t& entry : table) {
      entry = power;
      power *= 10;  // wraps after the last entry, which is never used
    }
    return table;
  }();
  // 1233 / 4096 is just above log10(2).
  const std::size_t estimate = (static_cast<std::size_t>(std::bit_width(value)) * 1233) >> 12;
  return estimate + (value >= powers[estimate] ? 1 : 0);
}

// Writes the value in decimal backwards from end, two digits at a time. The benchmark's peers
// write digits the same way (bench/peers/common/u64_text.h, the hand-tuned version), so that
// they differ from qelt in their binding only: a change here belongs there too.
void write_decimal(std::uint64_t value, char* end) noexcept {
  constexpr std::string_view pairs =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (value >= 100) {
    const std::size_t pair = 2 * static_cast<std::size_t>(value % 100);
    value /= 100;
    *--end = pairs[pair + 1];
    *--end = pairs[pair];
  }
  if (value >= 10) {
    const std::size_t pair = 2 * static_cast<std::size_t>(value);
    *--end = pairs[pair + 1];
    *--end = pairs[pair];
  } else {
    *--end = static_cast<char>('0' + value);
  }
}

// The interpreter's cached one-character strs of the ten digits, the very objects that
// PyUnicode_FromStringAndSize returns for them; immortal, so they are kept without a cost.
constinit std::array<PyObject*, 10> digit_strs{};

// The value's decimal text as a new str, its digits written straight into the str's buffer;
// null, with the interpreter's MemoryError pending, when the str cannot be made. Registers
// nothing and cannot fault, so it needs no call scope.
[[gnu::always_inline]] inline PyObject* new_decimal_str(std::uint64_t value) noexcept {
  if (value < digit_strs.size()) {
    PyObject*& cached = digit_strs[value];
    if (cached == nullptr) [[unlikely]] {
      cached = PyUnicode_FromOrdinal(static_cast<int>('0' + value));
      if (cached == nullptr) {
        return nullptr;
      }
    }
    return Py_NewRef(cached);
  }
  const std::size_t count = digit_count(value);
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(count), 127);
  if (text != nullptr) [[likely]] {
    // A str made for the maximum character 127 is compact ASCII: its characters follow the header.
    write_decimal(value, reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(text) + 1) + count);
  }
  return text;
}

// The same inside a call scope, where a str that cannot be made is an internal fault.
[[gnu::always_inline]] inline Ref decimal_str(std::uint64_t value) { return must_succeed(new_decimal_str(value)); }

// The entry of a call whose result could not be made: the interpreter's error, pending, is
// reported as an interpreter call that was not expected to fail.
[[gnu::cold, gnu::noinline]] PyObject* result_not_made() {
  return run_entry([] [[gnu::always_inline]] () -> Result<Ref> { api_call_failed(); });
}

// The sum of two exact ints in range as a new str. Nothing here registers a temporary or can
// fault, so no scope is opened unless the str cannot be made.
[[gnu::always_inline]] inline PyObject* sum_of_exact(std::uint64_t a, std::uint64_t b) {
  // Unsigned arithmetic wraps modulo 2^64, which is the function's contract.
  if (PyObject* text = new_decimal_str(a + b)) [[likely]] {
    return text;
  }
  return result_not_made();
}

// The error of an argument that converted() refused, raised within the entry's scope. Out of
// line, so that the error takes no room in the frame of sum_of_bound_arguments.
[[gnu::noinline]] PyObject* raise_refusal(PyObject* object, std::string_view name) {
  auto work = [=] [[gnu::always_inline]] { return refusal(object, name); };
  return settle_trapped(work);
}

// The entry of a call bound without a failure to report but whose arguments are not both exact
// ints in range, each converted in turn, b only once a has been. Its frame is the one that each
// call nested through an __index__ adds to the stack, so it holds little more than the scope.
[[gnu::noinline]] PyObject* sum_of_bound_arguments(PyObject* a_object, PyObject* b_object) {
  return run_in_scope([=] [[gnu::always_inline]] () -> PyObject* {
    std::uint64_t a = 0;
    if (!converted(a_object, a)) [[unlikely]] {
      return raise_refusal(a_object, parameter_names[0]);
    }
    std::uint64_t b = 0;
    if (!converted(b_object, b)) [[unlikely]] {
      return raise_refusal(b_object, parameter_names[1]);
    }
    auto work = [=] [[gnu::always_inline]] { return decimal_str(a + b); };
    return settle_trapped(work);
  });
}

// A call bound without a failure to report: two exact ints in range are summed at once, any
// other arguments are handed to the entry that converts them.
[[gnu::always_inline]] inline PyObject* sum_of_bound(PyObject* const* bound) {
  if (std::uint64_t a = 0, b = 0; read_exact_u64(bound[0], a) && read_exact_u64(bound[1], b)) [[likely]] {
    return sum_of_exact(a, b);
  }
  return sum_of_bound_arguments(bound[0], bound[1]);
}

// The entry of every call that the fast paths leave: bound by the binder's full rules in a
// scope of its own, which also holds a refusal while it is raised; a call bound that way then
// goes on as any call bound without a failure.
[[gnu::noinline]] PyObject* sum_of_unusual_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, signature.slot_count()> slots{};
  const bool bound = run_in_scope([&] {
    auto work = [&] { return bind_in_full(signature, args, nargs, kwnames, slots); };
    return settle_trapped(work);
  });
  return bound ? sum_of_bound(slots.data()) : nullptr;
}

// A call with keywords: named as callers name the parameters, it binds by identity alone.
[[gnu::noinline]] PyObject* sum_of_keyword_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Left unset: the binder fills every slot of the values it binds there.
  std::array<PyObject*, signature.slot_count()> slots;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  if (PyObject* const* bound = bind_known_keywords(signature, args, nargs, kwnames, slots)) [[likely]] {
    return sum_of_bound(bound);
  }
  return sum_of_unusual_call(args, nargs, kwnames);
}

// The commonest call, two exact ints in range passed by position, is settled first and alone:
// binding it and reading them touches nothing, so it opens no scope unless its result cannot
// be made. Every other call is handed on to an entry of its own.
PyObject* sum_as_string(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (PyObject* const* bound = bind_positional_call(signature, args, nargs, kwnames)) [[likely]] {
    return sum_of_bound(bound);
  }
  return kwnames != nullptr ? sum_of_keyword_call(args, nargs, kwnames) : sum_of_unusual_call(args, nargs, kwnames);
}

}  // namespace

const MethodRecord sum_as_string_method{
    .name = std::string_view(name_text, sizeof name_text),
    .entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sum_as_string)),
    .flags = METH_FASTCALL | METH_KEYWORDS,
    .doc = std::string_view(doc_text, sizeof doc_text),
};

}  // namespace qelt
