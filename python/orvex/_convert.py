"""Checking numpy arguments and converting them to the library's memory layout.

Array convention of the library's records: a map of one slice is indexed ``[x, y]`` with shape (nx, ny),
and echo images are indexed ``[x, y, echo]`` with shape (nx, ny, n_echoes), echoes on the last axis. The
library stores a plane with pixel (x, y) at x + nx*y and echo k of a stack at offset k*nx*ny: exactly the
memory of a Fortran-ordered array of those shapes. Every conversion therefore produces fresh
Fortran-ordered float64 copies, so the library never sees (and can never change) the caller's arrays. The
layouts of the API (slices, volumes, coils) are checked in `orvex.volumes`, which uses the checks here.

Every check raises `TypeError` (wrong kind of data) or `ValueError` (wrong shape or value) with the
argument's name in backticks.
"""

from __future__ import annotations

import numpy as np

from ._lib import MAX_ECHOES

# The records count elements in signed 32-bit integers: a per-echo stack of nx*ny*n_echoes doubles must be
# addressable with one.
MAX_STACK_ELEMENTS = 2**31 - 1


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


def fortran_copy(array: np.ndarray) -> np.ndarray:
    """A fresh Fortran-ordered float64 copy of a real array (a plane or a per-echo stack)."""
    return np.array(array, dtype=np.float64, order="F", copy=True)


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


def slice_stacks(images: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Checked complex (nx, ny, n_echoes) images as fresh Fortran-ordered real and imaginary stacks."""
    return fortran_copy(images.real), fortran_copy(images.imag)
