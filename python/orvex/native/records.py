"""Numpy arrays in the library's memory layout.

A map of one slice is indexed ``[x, y]`` with shape (nx, ny), and echo images ``[x, y, echo]`` with shape
(nx, ny, n_echoes), echoes on the last axis. The library stores a plane with pixel (x, y) at x + nx*y and echo
k of a stack at offset k*nx*ny: exactly the memory of a Fortran-ordered array of those shapes. Every
conversion therefore produces fresh Fortran-ordered float64 copies, so the library never sees (and can never
change) the caller's arrays.
"""

from __future__ import annotations

import numpy as np


def fortran_copy(array: np.ndarray) -> np.ndarray:
    """A fresh Fortran-ordered float64 copy of a real array (a plane or a per-echo stack)."""
    return np.array(array, dtype=np.float64, order="F", copy=True)


def slice_stacks(images: np.ndarray) -> tuple:
    """Checked complex (nx, ny, n_echoes) images as fresh Fortran-ordered real and imaginary stacks."""
    return fortran_copy(images.real), fortran_copy(images.imag)
