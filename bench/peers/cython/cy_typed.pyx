# sum_as_string in Cython as its users write it: typed parameters that
# Cython converts itself, and an f-string, which it formats in C.


def sum_as_string(unsigned long long a, unsigned long long b):
    """Formats the sum of two numbers as string."""
    return f"{a + b}"
