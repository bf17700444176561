# cython: language_level=3, binding=True
# sum_as_string in Cython: Cython binds the arguments, and the conversion is
# the same C helper every compiled peer uses, so only the binding differs.
from libc.stdint cimport uint64_t
from cpython.unicode cimport PyUnicode_FromStringAndSize

cdef extern from "u64_arg.h":
    int u64_arg(object obj, const char *name, uint64_t *out) except -1

cdef extern from "u64_text.h":
    enum: U64_TEXT_MAX
    size_t u64_text(uint64_t value, char *buf)


def sum_as_string(a, b):
    """Formats the sum of two numbers as string."""
    cdef uint64_t x, y
    cdef char digits[U64_TEXT_MAX]
    u64_arg(a, b"a", &x)
    u64_arg(b, b"b", &y)
    cdef size_t start = u64_text(x + y, digits)
    return PyUnicode_FromStringAndSize(digits + start, U64_TEXT_MAX - start)
