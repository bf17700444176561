// sum_as_string through pybind11. The arguments come in as handles and are
// converted by the same interpreter calls as in every other peer, so only
// pybind11's own binding and error passing are measured.
#include <pybind11/pybind11.h>

extern "C" {
#include "u64_arg.h"
#include "u64_text.h"
}

namespace py = pybind11;
using namespace py::literals;

PYBIND11_MODULE(pb_sum, m) {
    m.def(
        "sum_as_string",
        [](py::handle a, py::handle b) {
            uint64_t x, y;
            if (u64_arg(a.ptr(), "a", &x) < 0 || u64_arg(b.ptr(), "b", &y) < 0)
                throw py::error_already_set();
            char digits[U64_TEXT_MAX];
            size_t start = u64_text(x + y, digits);
            return py::reinterpret_steal<py::str>(PyUnicode_FromStringAndSize(
                digits + start, static_cast<Py_ssize_t>(U64_TEXT_MAX - start)));
        },
        "a"_a, "b"_a, "Formats the sum of two numbers as string.");
}
