"""Per-pixel refinement of water, fat, R2* and field map from starting maps (`fit`).

Each pixel inside the mask is fitted independently by the library's Levenberg-Marquardt minimiser
(MINPACK's lmder scheme, with analytic Jacobians) to the multi-peak signal model

    S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k)

described in `orvex.core.model`, starting from the caller's maps; the starting maps may be the result of
`orvex.separate`. The fit is local: it converges to a least-squares solution near the starting point, so
the starting field map must lie well within half the water-fat frequency shift of the truth (434 Hz at 3 T
for the main fat peak), or water and fat swap. Five forms of the fit (`model`):

"complex"   (6 unknowns: W and F complex, R2*, fm) least squares on the real and imaginary parts of every
            echo. The general-purpose refinement; needs 3 echoes.
"varpro"    the same model in variable-projection form: only R2* and fm are iterated, the amplitudes are
            solved exactly for every trial value. Best conditioned (2 unknowns in the minimiser), at most 10
            evaluations per pixel, independent of the starting amplitudes; the usual choice after
            `separate`. 3 echoes.
"mixed"     (W, F real with one common phase, R2*, fm) the first echo by its magnitude, the later echoes
            complex. The first echo's phase is often corrupted (eddy currents, phase errors that do not
            evolve like the field map); fitting it by magnitude removes those errors from the estimates
            while the later echoes still determine the field map. 3 echoes.
"common_phase" (W, F real with one common phase, R2*, fm) every echo complex: water and fat excited
            together share their phase at the echo origin. The refinement of `separate`'s common-phase
            amplitudes (`RegularizedOptions.amplitudes`), which start it exactly; two real parameters fewer
            than "complex" keep noise from being fitted as large W and F of opposite phase where the water
            and fat signals are nearly parallel (low field, short echo trains). 3 echoes.
"magnitude" (W, F real, R2*) the magnitudes of the echoes only. Immune to every phase error, but cannot
            tell water from fat by itself (a magnitude signal with fat fraction f and one with 1 - f are
            nearly alike), so it relies on the starting maps for that; it fits neither the field map (kept
            from the start) nor the imaginary parts of the amplitudes. Needs 6 echoes (6 residuals for its
            6 parameters).

The minimiser does not start with fewer residuals than parameters (complex: 2 n_echoes < 6, magnitude:
n_echoes < 6, mixed: 2 n_echoes - 1 < 5, common phase: 2 n_echoes < 5); a fit refused this way would silently return the starting
values, so such calls raise `ValueError` here. The variable-projection minimiser would start with 1 echo,
but its 4 amplitudes and 2 nonlinear parameters need 6 real data, so it is held to 3 echoes as well.

Every model reports how each pixel's minimiser run ended in the result's `status` map (`FIT_STATUS`); the
logger ``orvex.fitting`` says at level INFO how many pixels converged or stopped at the evaluation cap, and
at level WARNING when the minimiser could not start on some. The fit prints nothing and writes no file.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from ..core.acquisition import Acquisition, FatSpectrum, acquisition_of_images, as_fat_spectrum
from ..core.result import WaterFatResult, pdff_percent
from ..native import binding, records
from ..quality import maps as quality_maps
from . import bipolar, coils, memory_budget, two_echo, volumes

logger = logging.getLogger("orvex.fitting")  # the name the documentation gives


@dataclass(frozen=True)
class _Model:
    code: int  # the library's ORVEX_MODEL_* number
    min_echoes: int


MODELS = {
    "complex": _Model(0, 3),
    "magnitude": _Model(1, 6),
    "mixed": _Model(2, 3),
    "varpro": _Model(3, 3),
    "common_phase": _Model(4, 3),
}

#: The codes of `WaterFatResult.status` (the library's ORVEX_FIT_* values) and what they mean.
FIT_STATUS = {
    0: "not fitted (outside the mask: starting values kept, field map 0 Hz)",
    1: "converged (a tolerance of the minimiser was met)",
    2: "stopped at the model's cap of residual evaluations (the last accepted step is kept)",
    3: "not started (fewer residuals than parameters, or a non-finite residual at the start)",
}
CONVERGED, ITERATION_CAP, REFUSED = 1, 2, 3


def _initial_map(init, key: str):
    if isinstance(init, Mapping):
        if key not in init:
            raise ValueError(f"`init` must provide `{key}`")
        return init[key]
    if not hasattr(init, key):
        raise TypeError(f"`init` must be a mapping or an object with `water`, `fat`, `r2star` and "
                        f"`fieldmap`, got {type(init).__name__} without `{key}`")
    return getattr(init, key)


def _init_mask(init):
    """The starting maps' own mask (a `WaterFatResult` has one), or None."""
    if isinstance(init, Mapping):
        return init.get("mask")
    return getattr(init, "mask", None)


def _complex(real: np.ndarray, imag: np.ndarray) -> np.ndarray:
    # Assigned part by part: real + 1j * imag would turn an infinite imaginary part into a NaN real part.
    result = np.empty(real.shape, dtype=np.complex128)
    result.real, result.imag = real, imag
    return result


def _common_phase(water: np.ndarray, fat: np.ndarray) -> np.ndarray:
    """exp(i phi) per pixel with phi = arg(W^2 + F^2) / 2: the rotation that makes both amplitudes as nearly
    real as possible (it minimises Im(W e^-i phi)^2 + Im(F e^-i phi)^2), allowing opposite signs."""
    return np.exp(0.5j * np.angle(water * water + fat * fat))


def _fit_slice(images: np.ndarray, start: dict, fitted: np.ndarray, acquisition: Acquisition,
               spectrum: FatSpectrum, model: str, threads: int = 1) -> dict:
    """Maps of one slice: images (nx, ny, n_echoes) complex, `start` the starting maps (nx, ny), `fitted`
    (nx, ny) bool. Outside `fitted` the maps keep their starting values, with field map 0 and signal 0."""
    real, imag = records.slice_stacks(images)
    nx, ny, n_echoes = real.shape
    clockwise = acquisition.precession_clockwise
    water, fat = np.asarray(start["water"], np.complex128), np.asarray(start["fat"], np.complex128)
    if not clockwise:  # the library works on conjugated data: bring the starting amplitudes along
        water, fat = water.conj(), fat.conj()
    rotation = _common_phase(water, fat) if model == "magnitude" else np.ones((nx, ny))
    water_r, water_i = records.slice_stacks(water / rotation)
    fat_r, fat_i = records.slice_stacks(fat / rotation)
    init_record = binding.init_record(
        water_r_init=water_r, water_i_init=water_i, fat_r_init=fat_r, fat_i_init=fat_i,
        r2s_init=records.fortran_copy(start["r2star"]), fm_init=records.fortran_copy(start["fieldmap"]),
        mask=records.fortran_copy(fitted))
    image_record = binding.image_record(acquisition.te_s, acquisition.field_strength_t,
                                        1.0 if clockwise else -1.0, real, imag)
    algo_record = binding.algo_record(spectrum.ppm, spectrum.relative_amplitudes)
    out_record, out = binding.fitter_outputs(nx, ny, n_echoes)
    status = np.zeros((nx, ny), dtype=np.uint8, order="F")
    binding.call("orvex_fit", MODELS[model].code, image_record, algo_record, init_record, out_record,
                 binding.status_pointer(status), threads, what=f"images of {nx} x {ny} x {n_echoes}")

    fitted_water = _complex(out["wat_r"], out["wat_i"]) * rotation
    fitted_fat = _complex(out["fat_r"], out["fat_i"]) * rotation
    signal = _complex(out["fit_r"], out["fit_i"])
    if not clockwise:
        fitted_water, fitted_fat, signal = fitted_water.conj(), fitted_fat.conj(), signal.conj()
    background = ~fitted
    return {"water": np.where(background, start["water"], fitted_water),
            "fat": np.where(background, start["fat"], fitted_fat),
            "r2star": np.where(background, start["r2star"], out["r2starmap"]),
            "fieldmap": np.where(background, 0.0, out["fm"]),
            "fitted_signal": np.where(background[:, :, None], 0.0, signal),
            "mask": fitted, "status": status}


def _log_outcome(model: str, status: np.ndarray) -> None:
    fitted = int(np.count_nonzero(status))
    if fitted == 0:
        return
    counts = np.bincount(status.ravel(), minlength=len(FIT_STATUS))
    logger.info("fit (%s): %d pixels, %.1f %% converged, %.1f %% stopped at the evaluation cap", model, fitted,
                100.0 * counts[CONVERGED] / fitted, 100.0 * counts[ITERATION_CAP] / fitted)
    if counts[REFUSED]:
        logger.warning("fit (%s): the minimiser did not start on %d of %d pixels (non-finite residual at the "
                       "start); they keep their starting values", model, counts[REFUSED], fitted)


def fit(images, acquisition, field_strength_t=None, *, init, mask=None, fat=None, model: str = "complex",
        coil_axis=None, workers=None, progress: bool = True) -> WaterFatResult:
    """Refine water, fat, R2* and field map pixel by pixel from starting maps, in a slice or a volume.

    Array convention: images have the echoes on the last axis, (nx, ny, n_echoes) for a slice or
    (nx, ny, nz, n_echoes) for a volume, optionally with a coil axis (`orvex.volumes`); maps have the
    shape (nx, ny) or (nx, ny, nz). No input array is ever modified.

    Parameters
    ----------
    images : array_like, complex
        Complex multi-echo images (at least the model's minimum of echoes, at most 32), all values finite.
    acquisition : Acquisition or sequence of float
        The acquisition, or the echo times in seconds (then `field_strength_t` is required and the sense of
        precession is decided from the data, as with ``precession_clockwise="auto"``: `orvex.precession`).
    field_strength_t : float, optional
        Main field in tesla, only with echo times as `acquisition`.
    init : mapping or object with ``water``, ``fat``, ``r2star``, ``fieldmap``
        Starting values, each of the maps' shape: complex (or real) water and fat amplitudes in the units
        of `images`, R2* in 1/s, field map in Hz. A `WaterFatResult` (e.g. of `orvex.separate`) can be
        passed as it is.
    mask : array_like of bool, maps' shape, optional
        Pixels to fit (nonzero values); the others keep their starting values with a field map of 0 Hz
        and a fitted signal of 0. Default: the mask of `init` when it has one (the pixels that `separate`
        reconstructed), else every pixel.
    fat : FatSpectrum or str, optional
        Fat spectrum or the name of a preset (`orvex.FAT_SPECTRA`; ppm, relative amplitudes). Default the
        six-peak spectrum, the one `separate` uses, so that the start and the fit share one model.
    model : {"complex", "varpro", "mixed", "common_phase", "magnitude"}, default "complex"
        The form of the fit (module description): what it fits, when to use it, its minimum of echoes.
        Default "complex": all parameters from the complex data, at the Cramer-Rao bound in unbiased
        conditions (docs/accuracy.md, "Refinement by fit").
    coil_axis : int, optional
        The axis of `images` that holds receive coils; they are combined first (`orvex.coils`), exactly as
        `separate` combines them, so that starting amplitudes from `separate` on the same images match.
    workers : int, optional
        Threads in total (>= 1), shared between slices of a volume and threads inside each slice's fit (all
        of them for a single slice); default the CPUs this process may use (its affinity mask, capped by a
        cgroup CPU quota). Results do not depend on it, bit for bit.
    progress : bool, default True
        Show a progress bar (standard error) over the slices of a volume: a volume takes seconds to minutes.

    Returns
    -------
    WaterFatResult
        water, fat (complex), r2star (1/s), fieldmap (Hz), pdff (percent), mask, fitted_signal (maps'
        shape plus the echoes) and status (uint8, maps' shape: how each pixel's fit ended, `FIT_STATUS`).
        For "magnitude" the field map is the starting one and the fitted signal holds the model magnitudes
        (real). Also pdff_sd, r2star_sd, fieldmap_sd (the Cramer-Rao bound of the chosen model at the
        estimate, `orvex.uncertainty`; fieldmap_sd NaN for "magnitude", which does not fit it), swap_risk (`orvex.swap_risk`), NaN outside the mask, and the sense
        of precession used with its evidence (`precession`); for ``acquisition.readout == "bipolar"`` the
        polarity phase estimated and removed before the fit (`bipolar`; the fitted signal is that of the
        corrected echoes).

    Raises
    ------
    TypeError, ValueError
        An argument has the wrong type, shape or value (including too few echoes for the model); the
        message names it.
    MemoryError, RuntimeError
        The library failed; the message is its own.

    Notes
    -----
    With ``acquisition.precession_clockwise`` False the library fits the complex conjugate of the images;
    the starting amplitudes are conjugated on the way in and the fitted amplitudes and signal on the way
    out, so everything complex stays in the frame of `images`, while the field map keeps its physical sign.

    The magnitude fitter fits the real parts of the amplitudes only. Each pixel's starting amplitudes are
    therefore first rotated by the common phase that makes them as nearly real as possible (magnitudes do
    not see a common phase), and the fitted amplitudes are rotated back.

    Examples
    --------
    >>> from orvex import phantom, separate
    >>> data = phantom.make_slice((32, 32), snr=50, seed=1)
    >>> start = separate(data.images, data.acquisition)
    >>> result = fit(data.images, data.acquisition, init=start, model="varpro")
    >>> result.pdff.shape
    (32, 32)
    """
    if model not in MODELS:
        raise ValueError(f"`model` must be one of {sorted(MODELS)}, got {model!r}")
    volume = volumes.echo_volume(images, coil_axis, working=memory_budget.FIT)
    n_echoes = volume.n_echoes
    if n_echoes < MODELS[model].min_echoes:
        raise ValueError(f"`images` has {n_echoes} echoes; model {model!r} needs at least "
                         f"{MODELS[model].min_echoes}" + (f": {two_echo.FIT_REFUSAL}" if n_echoes == 2 else ""))
    acquisition = acquisition_of_images(acquisition, field_strength_t, n_echoes, min_distinct=3)
    spectrum = as_fat_spectrum(fat)
    shape = volume.map_shape
    start = {"water": volumes.map_stack(_initial_map(init, "water"), "init.water", shape, allow_complex=True),
             "fat": volumes.map_stack(_initial_map(init, "fat"), "init.fat", shape, allow_complex=True),
             "r2star": volumes.map_stack(_initial_map(init, "r2star"), "init.r2star", shape, allow_complex=False),
             "fieldmap": volumes.map_stack(_initial_map(init, "fieldmap"), "init.fieldmap", shape,
                                           allow_complex=False)}
    fitted = volumes.mask_stack(mask if mask is not None else _init_mask(init), shape,
                                "mask" if mask is not None else "init.mask")

    acquisition, decision, correction = bipolar.resolve(volume, acquisition, spectrum)

    def process(z: int, share: volumes.ThreadShare) -> dict:
        with share.threads() as threads:
            images = coils.combine_slice(volume.data[:, :, z])
            images = images if correction is None else correction.apply(images)
            maps = _fit_slice(images, {k: v[:, :, z] for k, v in start.items()}, fitted[:, :, z], acquisition,
                              spectrum, model, threads)
        with share.threads() as threads:
            return {**maps, **quality_maps.slice_maps(images, maps, acquisition, spectrum, model, threads)}

    maps = volumes.stack_maps(volumes.run_slices(process, volume.n_slices, workers, progress, f"fit ({model})"),
                              volume.is_volume)
    _log_outcome(model, maps["status"])
    return WaterFatResult(water=maps["water"], fat=maps["fat"], r2star=maps["r2star"], fieldmap=maps["fieldmap"],
                          pdff=pdff_percent(maps["water"], maps["fat"]), mask=maps["mask"],
                          fitted_signal=maps["fitted_signal"], status=maps["status"], precession=decision,
                          bipolar=correction, **{name: maps[name] for name in quality_maps.MAP_NAMES})
