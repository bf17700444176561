// sum_as_string through pybind11 as its users write it: typed parameters
// that pybind11 converts itself, and a std::string result.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;
using namespace py::literals;

PYBIND11_MODULE(pb_typed, m) {
    m.def(
        "sum_as_string", [](std::uint64_t a, std::uint64_t b) { return std::to_string(a + b); },
        "a"_a, "b"_a, "Formats the sum of two numbers as string.");
}
