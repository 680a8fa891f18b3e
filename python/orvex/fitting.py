"""Per-pixel refinement of water, fat, R2* and field map from initial maps (`fit`).

Each pixel inside the mask is fitted independently by the library's Levenberg-Marquardt minimiser
(MINPACK's lmder scheme, with analytic Jacobians) to the multi-peak signal model

    S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k)

described in `orvex.model`, starting from the caller's initial maps. The fit is local: it converges to
a least-squares solution near the starting point. The initial field map must lie well within half the
water-fat frequency shift of the truth (434 Hz at 3 T for the main fat peak), or water and fat swap.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from . import _convert, _lib
from .acquisition import as_acquisition, as_fat_spectrum
from .result import WaterFatResult, pdff_percent

# Fitting models: the library entry point behind each and the fewest echoes it can fit. The complex model
# has 6 unknowns and 2 real residuals per echo; with fewer residuals than unknowns the minimiser would not
# start and every pixel would silently keep its starting values.
MODELS = {"complex": ("fwFit_ComplexLS_1r2star_c", 3)}

def _initial_map(init, key: str):
    if isinstance(init, Mapping):
        if key not in init:
            raise ValueError(f"`init` must provide `{key}`")
        return init[key]
    if not hasattr(init, key):
        raise TypeError(f"`init` must be a mapping or an object with `water`, `fat`, `r2star` and "
                        f"`fieldmap`, got {type(init).__name__} without `{key}`")
    return getattr(init, key)


def _complex(real: np.ndarray, imag: np.ndarray) -> np.ndarray:
    # Assigned part by part: real + 1j * imag would turn an infinite imaginary part into a NaN real part.
    result = np.empty(real.shape, dtype=np.complex128)
    result.real, result.imag = real, imag
    return result


def fit(images, acquisition, field_strength_t=None, *, init, mask=None, fat=None,
        model: str = "complex") -> WaterFatResult:
    """Refine water, fat, R2* and field map pixel by pixel from initial maps.

    Array convention: images are indexed ``[x, y, echo]`` with shape (nx, ny, n_echoes), echoes on the last
    axis; maps are indexed ``[x, y]`` with shape (nx, ny). No input array is ever modified.

    Parameters
    ----------
    images : array_like, complex, shape (nx, ny, n_echoes)
        Complex multi-echo images, 3 to 32 echoes, all values finite.
    acquisition : Acquisition or sequence of float
        The acquisition, or the echo times in seconds (then `field_strength_t` is required and the
        precession is clockwise, i.e. the data are used as given).
    field_strength_t : float, optional
        Main field in tesla, only with echo times as `acquisition`.
    init : mapping or object with ``water``, ``fat``, ``r2star``, ``fieldmap``
        Starting values, each of shape (nx, ny): complex (or real) water and fat amplitudes in the units of
        `images`, R2* in 1/s, field map in Hz. A previous `WaterFatResult` can be passed as it is.
    mask : array_like of bool, shape (nx, ny), optional
        Pixels to fit (nonzero values); the others keep their starting values with a field map of 0 Hz and
        a fitted signal of 0. Default: every pixel.
    fat : FatSpectrum or str, optional
        Fat spectrum or the name of a preset (`orvex.FAT_SPECTRA`); default the six-peak spectrum.
    model : {"complex"}
        "complex": least squares on the real and imaginary parts of every echo.

    Returns
    -------
    WaterFatResult
        water, fat (complex), r2star (1/s), fieldmap (Hz), pdff (percent), mask and fitted_signal.

    Raises
    ------
    TypeError, ValueError
        An argument has the wrong type, shape or value; the message names it.
    MemoryError, RuntimeError
        The library failed; the message is its own.

    Notes
    -----
    With ``acquisition.precession_clockwise`` False the library fits the complex conjugate of the images;
    the starting amplitudes are conjugated on the way in and the fitted amplitudes and signal on the way
    out, so everything complex stays in the frame of `images`, while the field map keeps its physical sign.

    The complex model needs at least 3 echoes (6 real residuals for its 6 unknowns per pixel).

    Examples
    --------
    >>> from orvex import phantom
    >>> data = phantom.make_slice((32, 32), snr=50, seed=1)
    >>> result = fit(data.images, data.acquisition, init=data.truth, mask=data.truth.mask)
    >>> result.pdff.shape
    (32, 32)
    """
    if model not in MODELS:
        raise ValueError(f"`model` must be one of {sorted(MODELS)}, got {model!r}")
    entry_point, min_echoes = MODELS[model]
    real, imag = _convert.echo_images(images)
    nx, ny, n_echoes = real.shape
    if n_echoes < min_echoes:
        raise ValueError(f"`images` has {n_echoes} echoes; model {model!r} needs at least {min_echoes}")
    acquisition = as_acquisition(acquisition, field_strength_t)
    if acquisition.n_echoes != n_echoes:
        raise ValueError(f"`acquisition` has {acquisition.n_echoes} echo times but `images` has "
                         f"{n_echoes} echoes")
    spectrum = as_fat_spectrum(fat)
    plane = (nx, ny)
    water_r, water_i = _convert.complex_plane(_initial_map(init, "water"), "init.water", plane)
    fat_r, fat_i = _convert.complex_plane(_initial_map(init, "fat"), "init.fat", plane)
    r2star = _convert.real_plane(_initial_map(init, "r2star"), "init.r2star", plane)
    fieldmap = _convert.real_plane(_initial_map(init, "fieldmap"), "init.fieldmap", plane)
    fitted = _convert.mask_plane(mask, plane)

    clockwise = acquisition.precession_clockwise
    if not clockwise:  # the library works on conjugated data: bring the starting amplitudes along
        water_i, fat_i = -water_i, -fat_i
    image_record = _lib.image_record(acquisition.te_s, acquisition.field_strength_t,
                                     1.0 if clockwise else -1.0, real, imag)
    algo_record = _lib.algo_record(spectrum.ppm, spectrum.relative_amplitudes)
    init_record = _lib.init_record(water_r_init=water_r, water_i_init=water_i, fat_r_init=fat_r,
                                   fat_i_init=fat_i, r2s_init=r2star, fm_init=fieldmap,
                                   mask=np.asfortranarray(fitted, dtype=np.float64))
    out_record, out = _lib.fitter_outputs(nx, ny, n_echoes)
    _lib.call(entry_point, image_record, algo_record, init_record, out_record)

    water = _complex(out["wat_r"], out["wat_i"])
    fat_amplitude = _complex(out["fat_r"], out["fat_i"])
    signal = _complex(out["fit_r"], out["fit_i"])
    if not clockwise:
        water, fat_amplitude, signal = water.conj(), fat_amplitude.conj(), signal.conj()
    return WaterFatResult(water=water, fat=fat_amplitude, r2star=out["r2starmap"], fieldmap=out["fm"],
                          pdff=pdff_percent(water, fat_amplitude), mask=fitted, fitted_signal=signal)
