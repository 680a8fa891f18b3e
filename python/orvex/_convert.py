"""Checking numpy arguments and converting them to the library's memory layout, in one place.

Array convention of the Python API: a map is indexed ``[x, y]`` with shape (nx, ny), and echo images are
indexed ``[x, y, echo]`` with shape (nx, ny, n_echoes), echoes on the last axis. The library stores a plane
with pixel (x, y) at x + nx*y and echo k of a stack at offset k*nx*ny: exactly the memory of a
Fortran-ordered array of those shapes. Every conversion therefore produces fresh Fortran-ordered float64
copies, so the library never sees (and can never change) the caller's arrays.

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
    finite = np.isfinite(array)
    if not finite.all():
        raise ValueError(f"`{name}` holds {array.size - np.count_nonzero(finite)} non-finite values "
                         "(NaN or infinity)")


def _fortran_copy(array: np.ndarray) -> np.ndarray:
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
    return _fortran_copy(images.real), _fortran_copy(images.imag)


def echo_images(images, name: str = "images") -> tuple[np.ndarray, np.ndarray]:
    """Complex echo images of shape (nx, ny, n_echoes) as Fortran-ordered real and imaginary stacks.

    Raises `TypeError` for data that are not complex (magnitude images cannot be fitted with a complex
    model; truly real-valued data can be passed as ``images.astype(complex)``).
    """
    array = np.asarray(images)
    if array.dtype.kind != "c":
        raise TypeError(f"`{name}` must be complex (real and imaginary parts of every echo), got dtype "
                        f"{array.dtype}; real-valued data can be passed as `images.astype(complex)`")
    if array.ndim != 3:
        raise ValueError(f"`{name}` must have shape (nx, ny, n_echoes), got shape {array.shape}")
    nx, ny, n_echoes = array.shape
    if nx < 1 or ny < 1:
        raise ValueError(f"`{name}` must have at least one pixel, got shape {array.shape}")
    check_echo_count(n_echoes, name)
    check_stack_size(nx, ny, n_echoes, name)
    require_finite(array, name)
    return slice_stacks(array)


def _plane_array(value, name: str, shape: tuple[int, int], allow_complex: bool) -> np.ndarray:
    array = numeric_array(value, name, allow_complex)
    if array.shape != shape:
        raise ValueError(f"`{name}` must have shape {shape} (nx, ny) like the images, got {array.shape}")
    require_finite(array, name)
    return array


def real_plane(value, name: str, shape: tuple[int, int]) -> np.ndarray:
    """A real map of shape (nx, ny) as a Fortran-ordered float64 copy."""
    return _fortran_copy(_plane_array(value, name, shape, allow_complex=False))


def complex_plane(value, name: str, shape: tuple[int, int]) -> tuple[np.ndarray, np.ndarray]:
    """A real or complex map of shape (nx, ny) as Fortran-ordered real and imaginary planes."""
    array = _plane_array(value, name, shape, allow_complex=True)
    return _fortran_copy(array.real), _fortran_copy(np.imag(array))


def mask_plane(mask, shape: tuple[int, int], name: str = "mask") -> np.ndarray:
    """The pixels to fit as a boolean (nx, ny) array: all of them for None, else where `mask` is nonzero."""
    if mask is None:
        return np.ones(shape, dtype=bool)
    array = np.asarray(mask)
    if array.dtype.kind != "b":
        array = numeric_array(array, name, allow_complex=False)
    if array.shape != shape:
        raise ValueError(f"`{name}` must have shape {shape} (nx, ny) like the images, got {array.shape}")
    if array.dtype.kind != "b":
        require_finite(array, name)
    return array != 0
