"""The multi-peak water-fat signal model in numpy, as the library's fitters use it.

For echo k at time t_k (s), complex water and fat amplitudes W and F, one R2* (1/s) shared by water and
fat and a field-map offset fm (Hz):

    S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k),
    c_k = sum_p a_p exp(i 2 pi f_p t_k),   f_p = 42.58 B0 ppm_p  (Hz),

with the fat spectrum's relative amplitudes a_p and positions ppm_p, and B0 in tesla. The water basis is 1
at every echo. The signal is in the "clockwise" frame of `Acquisition` (data used as given).

The phantom generates its images with this model and the tests use it as the independent reference of the
fitters' arithmetic. `two_pi` exists because the complex fitter works with 2 pi rounded to 6.2831853
(`orvex.core.constants.FITTER_TWO_PI`).
"""

from __future__ import annotations

import numpy as np

from .constants import FITTER_TWO_PI, GYROMAGNETIC_RATIO_MHZ_PER_T, TWO_PI

__all__ = ["FITTER_TWO_PI", "GYROMAGNETIC_RATIO_MHZ_PER_T", "echo_signal", "fat_basis", "fat_frequencies_hz",
           "unit_water_signal"]


def fat_frequencies_hz(fat_spectrum, field_strength_t: float) -> np.ndarray:
    """Frequency of each fat peak relative to water in Hz: (42.58 * B0) * ppm."""
    return (GYROMAGNETIC_RATIO_MHZ_PER_T * field_strength_t) * np.asarray(fat_spectrum.ppm)


def fat_basis(acquisition, fat_spectrum, two_pi: float = TWO_PI) -> np.ndarray:
    """The complex fat basis c_k at every echo, shape (n_echoes,)."""
    te = np.asarray(acquisition.te_s)
    frequencies = fat_frequencies_hz(fat_spectrum, acquisition.field_strength_t)
    angles = (two_pi * te)[:, None] * frequencies[None, :]
    return np.exp(1j * angles) @ np.asarray(fat_spectrum.relative_amplitudes)


def unit_water_signal(r2star, fieldmap, acquisition) -> np.ndarray:
    """exp(-R2* t_k) exp(i 2 pi fm t_k) of maps (n,) at every echo, shape (n, n_echoes): the water signal of
    unit amplitude (times c_k, the fat signal), as one complex exponential per sample (half the
    transcendental work of `echo_signal`'s two, which the fitters' reference keeps; equal to rounding)."""
    te = np.asarray(acquisition.te_s)
    return np.exp(np.asarray(r2star)[:, None] * -te + 1j * ((np.asarray(fieldmap)[:, None] * TWO_PI) * te))


def echo_signal(water, fat, r2star, fieldmap, acquisition, fat_spectrum,
                two_pi: float = TWO_PI) -> np.ndarray:
    """The model signal S_k of maps of any common (broadcast) shape, with the echoes on a new last axis.

    Parameters
    ----------
    water, fat : array_like, complex
        Water and fat amplitudes (the signal of each species at echo time 0).
    r2star : array_like
        R2* in 1/s.
    fieldmap : array_like
        Field-map offset in Hz.
    acquisition : Acquisition
    fat_spectrum : FatSpectrum
    two_pi : float
        The value of 2 pi in every angle.

    Returns
    -------
    numpy.ndarray, complex128, shape ``broadcast_shape + (n_echoes,)``
    """
    te = np.asarray(acquisition.te_s)
    c = fat_basis(acquisition, fat_spectrum, two_pi)
    water, fat, r2star, fieldmap = (np.asarray(a)[..., None] for a in (water, fat, r2star, fieldmap))
    decay_and_precession = np.exp(-r2star * te) * np.exp(1j * (fieldmap * two_pi) * te)
    return (water + fat * c) * decay_and_precession
