"""Water-fat separation results: named maps in physical units.

Maps are indexed ``[x, y]`` with shape (nx, ny); the fitted signal is indexed ``[x, y, echo]``.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np


def pdff_percent(water, fat) -> np.ndarray:
    """Proton-density fat fraction in percent from the water and fat amplitudes, by magnitude
    discrimination (Liu et al., MRM 2007).

    Where fat dominates (|F| > |W|) the fraction is 100 |F| / (|W| + |F|); elsewhere it is
    100 (1 - |W| / (|W| + |F|)). Both forms are the magnitude ratio |F| / (|W| + |F|); the dominant species
    sets it. Pixels without signal (|W| + |F| = 0) get 0.

    Parameters
    ----------
    water, fat : array_like, complex or real
        Amplitudes of the same shape (any units, the fraction is a ratio).

    Returns
    -------
    numpy.ndarray, float64, in percent, between 0 and 100.
    """
    water_magnitude, fat_magnitude = np.abs(water), np.abs(fat)
    total = water_magnitude + fat_magnitude
    with np.errstate(divide="ignore", invalid="ignore"):
        fat_dominant = 100.0 * fat_magnitude / total
        water_dominant = 100.0 * (1.0 - water_magnitude / total)
    pdff = np.where(fat_magnitude > water_magnitude, fat_dominant, water_dominant)
    return np.where(total > 0, pdff, 0.0)


@dataclass(frozen=True, eq=False)
class WaterFatResult:
    """Maps estimated from chemical-shift-encoded images.

    Attributes
    ----------
    water, fat : numpy.ndarray, complex128, shape (nx, ny)
        Complex water and fat amplitudes: each species' signal at echo time 0, in the units and the frame
        (phase convention) of the input images.
    r2star : numpy.ndarray, float64, shape (nx, ny)
        R2* shared by water and fat, in 1/s.
    fieldmap : numpy.ndarray, float64, shape (nx, ny)
        B0 field-map offset in Hz.
    pdff : numpy.ndarray, float64, shape (nx, ny)
        Proton-density fat fraction in percent (`pdff_percent`).
    mask : numpy.ndarray, bool, shape (nx, ny)
        The pixels that were fitted; elsewhere the maps hold the starting values (field map 0 Hz).
    fitted_signal : numpy.ndarray, complex128, shape (nx, ny, n_echoes), or None
        The model signal of the fitted parameters at every echo (0 outside the mask).
    """

    water: np.ndarray
    fat: np.ndarray
    r2star: np.ndarray
    fieldmap: np.ndarray
    pdff: np.ndarray
    mask: np.ndarray
    fitted_signal: Optional[np.ndarray] = None
