"""sum_as_string in pure Python, with the same argument rules as qelt."""

from operator import index

_LIMIT = 2**64


def _qualified(error, name):
    # Only a TypeError of exactly that type names the parameter, as in qelt;
    # setting the cause also hides the context when the error is shown.
    if type(error) is not TypeError:
        return error
    qualified = TypeError(f"argument '{name}': {error}")
    qualified.__cause__ = error.__cause__
    return qualified


def _overflow(value):
    if value < 0:
        return OverflowError("can't convert negative int to unsigned")
    return OverflowError("int too big to convert")


def sum_as_string(a, b):
    """Formats the sum of two numbers as string."""
    try:
        a = index(a)
    except TypeError as error:
        raise _qualified(error, "a")  # noqa: B904 - the context is what the native versions keep
    try:
        b = index(b)
    except TypeError as error:
        raise _qualified(error, "b")  # noqa: B904 - the context is what the native versions keep
    if not 0 <= a < _LIMIT:
        raise _overflow(a)
    if not 0 <= b < _LIMIT:
        raise _overflow(b)
    return str((a + b) % _LIMIT)
