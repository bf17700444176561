// sum_as_string through nanobind as its users write it: typed parameters
// that nanobind converts itself, and a std::string result.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(nb_typed, m) {
    m.def(
        "sum_as_string", [](std::uint64_t a, std::uint64_t b) { return std::to_string(a + b); },
        "a"_a, "b"_a, "Formats the sum of two numbers as string.");
}
