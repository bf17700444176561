#include "module/sum_as_string.hpp"

#include "boundary/api_call.hpp"
#include "boundary/binder.hpp"
#include "boundary/entry.hpp"
#include "boundary/text.hpp"
#include "boundary/thread_exit.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qelt {
namespace {

constexpr std::array<std::string_view, 2> parameter_names{"a", "b"};
constinit std::array<PyObject*, parameter_names.size()> known_parameter_names{};

constexpr SignatureDef signature{
    .function = "sum_as_string",
    .positional = parameter_names,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 2,
    .known_names = known_parameter_names,
};

// The embedded signature line lets the interpreter derive __text_signature__ "(a, b)".
constexpr char name_text[] = "sum_as_string";
constexpr char doc_text[] = "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.";

constexpr std::size_t max_digits = std::numeric_limits<std::uint64_t>::digits10 + 1;

// The value in decimal, written backwards from the end of the buffer two digits at a time,
// so that no pass is spent counting the digits first.
std::string_view decimal_text(std::uint64_t value, std::array<char, max_digits>& buffer) noexcept {
  constexpr std::string_view pairs =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::size_t start = buffer.size();
  while (value >= 100) {
    const std::size_t pair = 2 * static_cast<std::size_t>(value % 100);
    value /= 100;
    buffer[--start] = pairs[pair + 1];
    buffer[--start] = pairs[pair];
  }
  if (value >= 10) {
    const std::size_t pair = 2 * static_cast<std::size_t>(value);
    buffer[--start] = pairs[pair + 1];
    buffer[--start] = pairs[pair];
  } else {
    buffer[--start] = static_cast<char>('0' + value);
  }
  return {buffer.data() + start, buffer.size() - start};
}

// A conversion error of the parameter: an exact TypeError is restated as
// "argument '{name}': {text}", keeping only its cause; anything else passes unchanged.
[[gnu::cold]] PendingError qualify_argument_error(std::string_view name, PendingError error) {
  PyObject* exception = error.materialise();
  if (Py_TYPE(exception) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    return error;
  }
  std::string message = "argument '";
  message += name;
  message += "': ";
  // The exception's __str__ is Python code.
  message += abandon_on_thread_exit([&] { return display_text(exception); }, error).view();
  PendingError qualified = PendingError::with_message(&PyExc_TypeError, std::move(message));
  // PyException_SetCause takes over the cause's reference and sets __suppress_context__.
  PyException_SetCause(qualified.materialise(), PyException_GetCause(exception));
  return qualified;
}

// The object as an unsigned 64-bit integer, by way of its __index__. Inlined into the entry,
// like the rest of the success path, so that no result passes through memory.
[[gnu::always_inline]] inline Result<std::uint64_t> index_to_u64(PyObject* object) {
  const Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) [[unlikely]] {
    return std::unexpected(PendingError::fetch());
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All ones is also the failure value; only a pending exception tells them apart. Asking
  // whether one is pending first keeps the genuine value off the out-of-line take.
  if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred() != nullptr) [[unlikely]] {
    if (std::optional<PendingError> error = PendingError::take()) {
      return std::unexpected(std::move(*error));
    }
  }
  return value;
}

[[gnu::always_inline]] inline Result<std::uint64_t> argument_value(PyObject* slot, std::string_view name) {
  Result<std::uint64_t> value = index_to_u64(slot);
  if (!value) [[unlikely]] {
    return std::unexpected(qualify_argument_error(name, std::move(value.error())));
  }
  return value;
}

PyObject* sum_as_string(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([=] [[gnu::always_inline]] () -> Result<Ref> {
    std::array<PyObject*, signature.slot_count()> slots{};
    if (Status bound = bind_arguments(signature, args, nargs, kwnames, slots); !bound) [[unlikely]] {
      return std::unexpected(std::move(bound.error()));
    }
    Result<std::uint64_t> a = argument_value(slots[0], parameter_names[0]);
    if (!a) [[unlikely]] {
      return std::unexpected(std::move(a.error()));
    }
    Result<std::uint64_t> b = argument_value(slots[1], parameter_names[1]);
    if (!b) [[unlikely]] {
      return std::unexpected(std::move(b.error()));
    }
    // Unsigned arithmetic wraps modulo 2^64, which is the function's contract.
    const std::uint64_t sum = *a + *b;
    std::array<char, max_digits> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): written before read
    const std::string_view digits = decimal_text(sum, buffer);
    return must_succeed(PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size())));
  });
}

}  // namespace

const MethodRecord sum_as_string_method{
    .name = std::string_view(name_text, sizeof name_text),
    .entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sum_as_string)),
    .flags = METH_FASTCALL | METH_KEYWORDS,
    .doc = std::string_view(doc_text, sizeof doc_text),
};

}  // namespace qelt
