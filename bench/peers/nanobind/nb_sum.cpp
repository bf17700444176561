// sum_as_string through nanobind. The arguments come in as handles and are
// converted by the same interpreter calls as in every other peer, so only
// nanobind's own binding and error passing are measured.
#include <nanobind/nanobind.h>

extern "C" {
#include "u64_arg.h"
#include "u64_text.h"
}

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(nb_sum, m) {
    m.def(
        "sum_as_string",
        [](nb::handle a, nb::handle b) {
            uint64_t x, y;
            if (u64_arg(a.ptr(), "a", &x) < 0 || u64_arg(b.ptr(), "b", &y) < 0)
                throw nb::python_error();
            char digits[U64_TEXT_MAX];
            size_t start = u64_text(x + y, digits);
            return nb::steal<nb::str>(PyUnicode_FromStringAndSize(
                digits + start, static_cast<Py_ssize_t>(U64_TEXT_MAX - start)));
        },
        "a"_a, "b"_a, "Formats the sum of two numbers as string.");
}
