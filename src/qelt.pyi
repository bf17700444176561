from typing import SupportsIndex

__all__ = ["sum_as_string"]

def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
    """Formats the sum of two numbers as string.

    Each argument is an integer from 0 to 2**64 - 1, or an object whose __index__ gives one.
    The sum wraps around modulo 2**64. An argument that is no integer raises TypeError; one
    outside that range raises OverflowError.
    """
