"""Water-fat separation results: named maps in physical units, saved as files and drawn as a PNG overview.

Maps are indexed ``[x, y]`` with shape (nx, ny), or ``[x, y, z]`` for a volume; the fitted signal has the
echoes on a last axis. Saving (`orvex.io`) and drawing (`orvex.plotting`) import nibabel and matplotlib only
when called.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np


def pdff_percent(water, fat) -> np.ndarray:
    """Proton-density fat fraction in percent from the water and fat amplitudes, by magnitude
    discrimination (Liu et al., MRM 2007;58:354).

    The plain magnitude ratio |F| / (|W| + |F|) is biased by noise where one species is small: the noise
    of the small amplitude enters through its magnitude, which is never negative, so a pure-water region
    reads a few percent of fat. Magnitude discrimination takes the small species' magnitude only through
    the magnitude of the complex sum, |W + F|, whose noise is signed about its true value:

        fat-dominant pixels (|F| > |W|):   100 |F| / |W + F|
        water-dominant pixels (otherwise): 100 (1 - |W| / |W + F|)

    With water and fat in phase (as the signal model has them) and no noise, both are |F| / (|W| + |F|).
    The result is clipped to [0, 100]: noise can push a pure-water pixel's value below 0 and a pure-fat
    pixel's above 100. Pixels with |W + F| = 0 (no signal, or exact cancellation) get 0 when water
    dominates and 100 when fat does.

    Parameters
    ----------
    water, fat : array_like, complex or real
        Amplitudes of the same shape (any units, the fraction is a ratio).

    Returns
    -------
    numpy.ndarray, float64, in percent, between 0 and 100.
    """
    water, fat = np.asarray(water), np.asarray(fat)
    water_magnitude, fat_magnitude = np.abs(water), np.abs(fat)
    total = np.abs(water + fat)
    fat_dominant = fat_magnitude > water_magnitude
    with np.errstate(divide="ignore", invalid="ignore"):
        pdff = np.where(fat_dominant, 100.0 * fat_magnitude / total, 100.0 * (1.0 - water_magnitude / total))
    pdff = np.where(total > 0, pdff, np.where(fat_dominant, 100.0, 0.0))
    return np.clip(pdff, 0.0, 100.0)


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

    def save(self, outdir, affine=None, format: str = "nifti", prefix: str = "",
             complex_maps: bool = True, dicom_reference: Optional[dict] = None) -> list:
        """Write the maps to `outdir` as NIfTI files (default), one ``maps.npz`` or DICOM series; see
        `orvex.io.write_result` for the files, their units and data types.

        Parameters
        ----------
        outdir : str or path-like
            Created if needed; files of the same names are replaced.
        affine : array_like, shape (4, 4), optional
            Voxel index to world coordinates in mm, normally the input's (`orvex.io.Dataset.affine`);
            default identity.
        format : {"nifti", "npz", "dicom"}
        prefix : str
            Put before every file name.
        complex_maps : bool, default True
            Also write the real and imaginary parts of water and fat (NIfTI).
        dicom_reference : dict, optional
            `orvex.io.Dataset.dicom_reference` of a DICOM input, whose patient and study the DICOM maps
            join.

        Returns
        -------
        list of pathlib.Path
            The files written.
        """
        from .io import write_result

        return write_result(self, outdir, affine=affine, format=format, prefix=prefix,
                            complex_maps=complex_maps, dicom_reference=dicom_reference)

    def plot(self, path=None, slice_index=None):
        """A PNG overview: water, fat, PDFF (0-100 %), R2* (1/s) and field map (Hz) with colour bars.

        Parameters
        ----------
        path : str or path-like, optional
            Where to write the PNG; without it the figure is only returned.
        slice_index : int, optional
            The slice (z index) of 3-D maps to show; default the middle one.

        Returns
        -------
        matplotlib.figure.Figure
        """
        from .plotting import plot_result

        return plot_result(self, path=path, slice_index=slice_index)
