"""Argument checks shared by the value types, the options of the methods and the array layouts.

Every check raises `TypeError` (wrong kind of value) or `ValueError` (wrong value or shape) with the
argument's name in backticks, before any work is done.
"""

from __future__ import annotations

import math
import numbers
from typing import Optional

import numpy as np

from .constants import INT32_MAX, MAX_ECHOES, MAX_STACK_ELEMENTS


def finite_real(value, name: str) -> float:
    """`value` as a Python float; `TypeError` unless it is a real number, `ValueError` unless finite."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"`{name}` must be a real number, got {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"`{name}` must be finite, got {value}")
    return value


def integer(value, name: str, low: int, high: int = INT32_MAX) -> int:
    """`value` as an int in [low, high]; booleans are refused (True is not a count)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"`{name}` must be an integer, got {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"`{name}` must be between {low} and {high}, got {value}")
    return int(value)


def non_negative(value, name: str) -> float:
    number = finite_real(value, name)
    if number < 0:
        raise ValueError(f"`{name}` must be >= 0, got {number}")
    return number


def value_range(value, name: str, low: Optional[float] = None) -> tuple:
    """A pair (min, max) of finite reals with min < max (and min >= low when given)."""
    try:
        first, second = value
    except (TypeError, ValueError):
        raise TypeError(f"`{name}` must be a pair (min, max), got {value!r}") from None
    minimum, maximum = finite_real(first, f"{name}[0]"), finite_real(second, f"{name}[1]")
    if not minimum < maximum:
        raise ValueError(f"`{name}` must have min < max, got ({minimum}, {maximum})")
    if low is not None and minimum < low:
        raise ValueError(f"`{name}` must not go below {low}, got ({minimum}, {maximum})")
    return minimum, maximum


def numeric_array(value, name: str, allow_complex: bool) -> np.ndarray:
    array = np.asarray(value)
    kinds = "iufc" if allow_complex else "iuf"
    if array.dtype.kind not in kinds:
        wanted = "real or complex numbers" if allow_complex else "real numbers"
        raise TypeError(f"`{name}` must hold {wanted}, got dtype {array.dtype}")
    return array


def require_finite(array: np.ndarray, name: str) -> None:
    # A complex number is finite when both parts are: seen as its parts side by side (a view, where the last
    # axis is contiguous), the test reads real values, in less than half the time of numpy's complex test.
    parts = array.view(array.real.dtype) if array.dtype.kind == "c" and array.strides[-1:] == (array.itemsize,) \
        else array
    if not np.isfinite(parts).all():
        finite = np.isfinite(array)
        raise ValueError(f"`{name}` holds {array.size - np.count_nonzero(finite)} non-finite values "
                         "(NaN or infinity)")


def check_echo_count(n_echoes: int, name: str) -> None:
    """`ValueError` unless 1 <= n_echoes <= 32 (the capacity of the records' echo-time array)."""
    if not 1 <= n_echoes <= MAX_ECHOES:
        raise ValueError(f"`{name}` must have between 1 and {MAX_ECHOES} echoes on its last axis, got "
                         f"{n_echoes}")


def check_stack_size(nx: int, ny: int, n_echoes: int, name: str) -> None:
    """`ValueError` unless a per-echo stack of the slice is addressable with the records' 32-bit counts."""
    if nx * ny * n_echoes > MAX_STACK_ELEMENTS:
        raise ValueError(f"`{name}` is too large for the library: nx*ny*n_echoes = {nx * ny * n_echoes} "
                         f"exceeds {MAX_STACK_ELEMENTS}")
