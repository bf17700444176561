// The test-only extension qelt_library_probe, which has the C++ library's own code throw its
// errors inside an entry. It takes no more of that library than qelt does, so that, as in qelt,
// the library's throws go through the runtime's own definitions (cxx_runtime.cpp) rather than
// the library's; the probe extension takes more (std::runtime_error) and gets the library's.

#include "entry/entry.hpp"

#include <Python.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The largest count of std::uint64_t that the allocator can be asked for without its size
// overflowing, and one more.
constexpr std::size_t largest_count = std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t);

// throw_from_library(kind) has the library's own checks throw: "length_error" (a string asked
// to hold more than it can), "logic_error" (a string made from a null pointer), "out_of_range"
// (a string read past its end), "bad_alloc" (an allocator asked for more than it can give) or
// "bad_array_new_length" (one asked for a size that overflows). None returns.
PyObject* throw_from_library(PyObject* /*module*/, PyObject* kind) {
  return qelt::run_trapped_in_call_scope([kind](const qelt::OpenScope& /*scope*/) -> qelt::Result<qelt::Ref> {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(kind, &size);
    // From the kind's length, so that the compiler cannot see the call fail.
    const auto runtime = static_cast<std::size_t>(size);
    const std::string_view name = data == nullptr ? std::string_view() : std::string_view(data, runtime);
    std::string text(runtime % 2, 'x');
    if (name == "length_error") {
      text.reserve(text.max_size() + runtime);
    } else if (name == "logic_error") {
      const char* const null = runtime > 0 ? nullptr : data;
      // The null is the point: the library's check of it throws.
      text.assign(std::string(null));  // NOLINT(clang-analyzer-cplusplus.StringChecker)
    } else if (name == "out_of_range") {
      static_cast<void>(text.at(runtime));
    } else if (name == "bad_alloc") {
      static_cast<void>(std::allocator<std::uint64_t>().allocate(largest_count - runtime));
    } else if (name == "bad_array_new_length") {
      static_cast<void>(std::allocator<std::uint64_t>().allocate(largest_count + runtime));
    }
    PyErr_SetString(PyExc_ValueError, "no such kind");
    return std::unexpected(qelt::PendingError::fetch());
  });
}

std::array methods{
    PyMethodDef{"throw_from_library", throw_from_library, METH_O, nullptr},
    PyMethodDef{nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition{
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "qelt_library_probe",
    .m_doc = "Test-only probe of the C++ library's throws inside an entry.",
    .m_size = -1,
    .m_methods = methods.data(),
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qelt_library_probe() { return PyModule_Create(&definition); }
