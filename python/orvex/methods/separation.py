"""Whole-image water-fat separation without starting maps (`separate`).

Both methods estimate, for every pixel of a slice, the complex water and fat amplitudes, one R2* shared by
both and the field map of the multi-peak signal model

    S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k),   c_k = sum_p a_p exp(i 2 pi 42.58 B0 ppm_p t_k),

from the echo images alone. The field map is the hard part: the data determine it only modulo the aliasing
period P = 1 / dTE (for uniformly spaced echoes, shifting fm by P changes every echo by a phase that the
amplitudes absorb), and within a period a pixel's residual usually has two minima, a water-dominant and a
fat-dominant explanation. Choosing the wrong one swaps water and fat.

"regularized" (`orvex_separate_regularized_fit`, settings `RegularizedOptions`)
    Per pixel, the minima of the variable-projection residual over one period are candidates; one
    candidate per pixel is chosen for the whole slice at once by minimising the residual excess plus a
    penalty periodic in the field difference of neighbours (weighted by the darker neighbour's signal
    energy, so that the field may jump where the image is dark); the field map is then unwrapped, and R2*
    and the amplitudes are fitted at full resolution. Handles field maps spanning several periods, jumps at
    dark boundaries and pure fat touching pure water. The final amplitudes are real on one common phase or
    complex (`RegularizedOptions.amplitudes`).
    With two echoes the residual is zero at every field value; each pixel's candidates are then the two
    solutions of the dual-echo model (water and fat on one phase, R2* held at one value:
    `orvex.methods.two_echo`), chosen by the same labelling.
"lut"  (`orvex_separate_lut`, the table-driven method, settings `LutOptions`)
    A grid search over field map and R2* on a block-downsampled slice, with the grid's centre moved onto
    the image's field-map range, a 3x3 median filter and a linear spatial coupling of neighbours (weight
    `mu`), bilinear upsampling, masked smoothing and the amplitudes at full resolution. Fast, but its
    linear smoothing steps are wrong across a wrap of the field map.

Units: echo times in seconds, field in tesla, field map in Hz, R2* in 1/s. The amplitudes are in the units
and the phase frame of the input images.
"""

from __future__ import annotations

import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Optional

import numpy as np

from ..core.acquisition import acquisition_of_images, aliasing_period_hz
from ..core.result import WaterFatResult, pdff_percent
from ..native import binding
from ..quality import maps as quality_maps
from ..quality.noise import images_scale
from . import bipolar, coils, preparation, two_echo, volumes
from .masking import RECORD_FIRST_ECHO_THRESHOLD
from .options import METHODS, LutOptions, RegularizedOptions, SeparationOptions, options_for

__all__ = ["METHODS", "separate", "volume_quality_maps"]

# The keyword settings of the older interface, by the options field each now is.
_KEYWORD_SETTINGS = {name: name for name in set(RegularizedOptions.field_names()) | set(LutOptions.field_names())}
_KEYWORD_SETTINGS["mask_threshold"] = "min_echo_energy_share"
del _KEYWORD_SETTINGS["min_echo_energy_share"]


def _algo_record(options: SeparationOptions, acquisition) -> binding.AlgoParams:
    """The records' model and grid settings of a call (the field-map grid read by the table-driven method)."""
    spectrum = options.fat_spectrum
    record = binding.algo_record(spectrum.ppm, spectrum.relative_amplitudes)
    if isinstance(options, LutOptions):
        if options.fieldmap_range_hz is None:
            period = aliasing_period_hz(acquisition.te_s)
            record.fm_grid_min, record.fm_grid_max = -period / 2, period / 2
        else:
            record.fm_grid_min, record.fm_grid_max = options.fieldmap_range_hz
        record.fm_grid_n = options.fieldmap_steps
        record.mu = options.mu
        record.downsample_factor = options.downsample_factor
    else:
        record.fm_grid_n = 1
    (record.r2_grid_min, record.r2_grid_max), record.r2_grid_n = _r2star_grid(options, acquisition)
    record.mask_threshold = RECORD_FIRST_ECHO_THRESHOLD  # the masks of `orvex.methods.masking` decide
    return record


def _r2star_grid(options: SeparationOptions, acquisition) -> tuple:
    """((min, max), steps) of the records' R2* grid: the options' grid, or with two echoes and
    `fixed_r2star_per_s` that one value."""
    fixed = getattr(options, "fixed_r2star_per_s", None)
    return ((fixed, fixed), 1) if fixed is not None else options.r2star_grid(acquisition.n_echoes)


def _regularized_record(options: RegularizedOptions, threads: int) -> binding.RegularizedParams:
    """The regularised method's settings record: the library's defaults where the options leave None."""
    record = binding.regularized_defaults()
    for field, value in (("smoothness_weight", options.smoothness_weight), ("fm_samples", options.fieldmap_samples),
                         ("max_candidates", options.max_candidates), ("max_sweeps", options.max_sweeps)):
        if value is not None:
            setattr(record, field, value)
    record.threads = threads
    return record


#: The bound (`orvex.quality.uncertainty.BOUND_MODELS`) that the uncertainty maps report for each of the
#: final fit's amplitudes.
_AMPLITUDE_BOUNDS = {"common_phase": "common_phase", "free_phase": "complex"}


def _fit_record(options: RegularizedOptions, acquisition) -> binding.RegularizedFitParams:
    """The regularised method's final-fit record: the amplitudes of the options for this acquisition."""
    return binding.RegularizedFitParams(amplitudes=binding.AMPLITUDE_MODELS[options.amplitudes_of(acquisition)])


def _check_acquisition(options: SeparationOptions, acquisition) -> None:
    if isinstance(options, RegularizedOptions) and len(set(acquisition.te_s)) != acquisition.n_echoes:
        # One aliasing period needs the spacings between echoes; a repeated echo time has none.
        raise ValueError(f"`acquisition` repeats an echo time, which method 'regularized' cannot use, got "
                         f"{list(acquisition.te_s)}")
    two = acquisition.n_echoes == 2
    if getattr(options, "fixed_r2star_per_s", None) is not None and not two:
        raise ValueError(f"`fixed_r2star_per_s` is read with two echoes only (R2* is then not estimable); "
                         f"with {acquisition.n_echoes} echoes R2* is estimated over `r2star_range_per_s`")
    if two and isinstance(options, LutOptions):
        raise ValueError("method 'lut' needs at least 3 echoes; two echoes are separated by method "
                         "'regularized' (the two-echo model, `orvex.methods.two_echo`)")


def _fill(images, keep, options: SeparationOptions, noise_test: bool, scale: float, real, imag, acquisition):
    preparation.fill_stacks(images, keep, options.min_echo_energy_share, noise_test, scale, real, imag,
                            preparation.hands_conjugate(acquisition, options.METHOD))


def _separate_slice(images: np.ndarray, keep: np.ndarray, acquisition, options: SeparationOptions,
                    noise_test: bool, threads: int = 1) -> tuple:
    """(maps, SolveSummary) of one slice from images (nx, ny, n_echoes) complex, computed on `threads`
    threads; only pixels of `keep` (nx, ny) bool that hold signal are reconstructed."""
    scale = images_scale(images, keep)
    nx, ny, n_echoes = images.shape
    real, imag = np.empty((nx, ny, n_echoes), order="F"), np.empty((nx, ny, n_echoes), order="F")
    _fill(images, keep, options, noise_test, scale, real, imag, acquisition)
    out_record, planes = binding.whole_image_outputs(nx, ny)
    image_record = preparation.image_record(acquisition, options.METHOD, real, imag)
    algo, what = _algo_record(options, acquisition), f"images of {nx} x {ny} x {n_echoes}"
    if isinstance(options, LutOptions):
        summary = binding.solve_call("orvex_separate_lut", image_record, algo, out_record, threads, what=what)
    else:
        summary = binding.solve_call("orvex_separate_regularized_fit", image_record, algo,
                                     _regularized_record(options, threads), _fit_record(options, acquisition),
                                     None, out_record, what=what)
    return preparation.maps_of_planes(planes, scale, acquisition), summary


def _separate_volume(slices, keep: np.ndarray, acquisition, options: RegularizedOptions, noise_test: bool,
                     threads: int) -> tuple:
    """(maps (nx, ny, nz), SolveSummary) of the regularised method labelling all slices together (`slices` a
    sequence of coil-combined slices (nx, ny, n_echoes), `keep` (nx, ny, nz)), one call on `threads` threads;
    the masks are made slice by slice as in `_separate_slice`, slices side by side on the same threads."""
    scale = min(images_scale(images, keep[:, :, z]) for z, images in enumerate(slices))
    nx, ny, n_echoes = slices[0].shape
    nz = len(slices)
    real, imag = np.empty((nx, ny, nz, n_echoes), order="F"), np.empty((nx, ny, nz, n_echoes), order="F")

    def fill(z: int) -> None:  # each slice writes its own part of the stacks
        _fill(slices[z], keep[:, :, z], options, noise_test, scale, real[:, :, z], imag[:, :, z], acquisition)

    with ThreadPoolExecutor(max_workers=max(1, min(threads, nz)), thread_name_prefix="orvex-prepare") as pool:
        list(pool.map(fill, range(nz)))
    volume = binding.VolumeParams(nz=nz)
    # Without a stated spacing the in-plane links are equal and the links between slices weak.
    spacing = options.voxel_size_mm
    volume.slice_spacing_unknown = int(spacing is None)
    volume.voxel_size_mm[:] = [1.0, 1.0, 1.0] if spacing is None else [float(size) for size in spacing]
    out_record, planes = binding.whole_image_outputs(nx, ny, nz)
    summary = binding.solve_call("orvex_separate_regularized_fit",
                                 preparation.image_record(acquisition, options.METHOD, real, imag),
                                 _algo_record(options, acquisition), _regularized_record(options, threads),
                                 _fit_record(options, acquisition), volume, out_record,
                                 what=f"images of {nx} x {ny} x {nz} x {n_echoes}")
    return preparation.maps_of_planes(planes, scale, acquisition), summary


def volume_quality_maps(images: list, maps: dict, acquisition, fat_spectrum, workers: int,
                        fit_model: str = "complex") -> dict:
    """`orvex.quality.maps.slice_maps` of every slice of a volume: images one (nx, ny, n_echoes) array per
    slice, `maps` of shape (nx, ny, nz), `fit_model` the bound to report; the quality maps stacked to
    (nx, ny, nz). The slices run side by side on `workers` threads in total, so that one slice's numpy steps
    overlap another's library calls; the maps do not depend on `workers`."""
    def one_slice(z: int, share: volumes.ThreadShare) -> dict:
        with share.threads() as threads:
            return quality_maps.slice_maps(images[z], {name: np.asarray(maps[name])[:, :, z] for name in
                                                       ("water", "fat", "r2star", "fieldmap", "mask")},
                                           acquisition, fat_spectrum, fit_model, threads=threads)

    per_slice = volumes.run_slices(one_slice, len(images), workers, progress=False, description="quality maps")
    return {name: np.stack([quality[name] for quality in per_slice], axis=2) for name in quality_maps.MAP_NAMES}


def _keyword_options(method, options, settings: dict) -> SeparationOptions:
    """The options of a call, with the keyword settings of the older interface put in (with a warning)."""
    if settings:
        unknown = sorted(set(settings) - set(_KEYWORD_SETTINGS))
        if unknown:
            raise TypeError(f"separate() got an unexpected keyword argument {unknown[0]!r}")
        warnings.warn(f"separate({', '.join(f'{name}=' for name in settings)}): settings are given as "
                      "`options=RegularizedOptions(...)` or `options=LutOptions(...)` (and `mask_threshold` is "
                      "`min_echo_energy_share`)", DeprecationWarning, stacklevel=3)
    # None stood for "the default" in the older interface, also for a setting of the other method.
    given = {_KEYWORD_SETTINGS[name]: value for name, value in settings.items() if value is not None}
    return options_for(method, options, given)


def separate(images, acquisition, field_strength_t=None, *, method: Optional[str] = None,
             options: Optional[SeparationOptions] = None, mask=None, coil_axis=None, workers=None,
             progress: bool = True, **settings) -> WaterFatResult:
    """Separate water and fat in a slice or a volume from the echo images alone (no starting maps).

    Parameters
    ----------
    images : array_like, complex
        Echo images with the echoes on the last axis: (nx, ny, n_echoes) for a slice, (nx, ny, nz,
        n_echoes) for a volume, with a coil axis where `coil_axis` says (see `orvex.volumes`). At least
        2 echoes with distinct echo times; all values finite. Two echoes are separated with the dual-echo
        model (`orvex.methods.two_echo`): R2* is then not estimated (its map is NaN, `notes` says so), the
        swap risk is not given, and only method "regularized" applies.
    acquisition : Acquisition or sequence of float
        The acquisition, or the echo times in seconds (then `field_strength_t` is needed and the sense of
        precession is decided from the data, as with ``precession_clockwise="auto"``: see
        `orvex.precession`).
    field_strength_t : float, optional
        Main field in tesla, only with echo times as `acquisition`.
    method : {"regularized", "lut"}, optional
        The reconstruction (module description). Default "regularized": it leaves no swapped region on the
        synthetic slices and the hard cases of `orvex.hard_cases`, where the table-driven method swaps
        (measurements in docs/accuracy.md, "Whole-image method"). None: the method of `options`, else
        "regularized".
    options : RegularizedOptions or LutOptions, optional
        The method's settings (`orvex.methods.options`), each checked when the options are made; default the
        method's defaults. Their fields are described under "Settings" below.
    mask : array_like of bool, shape of the maps, optional
        Pixels that may be reconstructed (the others are treated as background). Default: the tissue of
        each slice (`orvex.methods.masking.noise_mask`: the body by the coherence of neighbouring voxels,
        its holes filled, and a rim of the voxels beside it that hold signal above the background's noise):
        every tissue pixel is kept, dark skin, fascia and vessels included, because a pixel left out is a
        wrong answer, and air away from the body is not reconstructed (docs/accuracy.md, "A mask that parts
        tissue from air"). A given mask replaces that rule.
    coil_axis : int, optional
        The axis of `images` that holds receive coils; they are combined first (`orvex.coils`).
    workers : int, optional
        Threads in total (>= 1), shared between slices of a volume and threads inside each slice's
        reconstruction, so that a single slice uses them all too; default the CPUs this process may use
        (its affinity mask, capped by a cgroup CPU quota). 3-D labelling is one library call on all of
        them. Results do not depend on it, bit for bit.
    progress : bool, default True
        Show a progress bar (standard error) over the slices of a volume: a volume takes seconds to minutes.

    Settings
    --------
    Fields of the options, by the method that reads them ("both": `SeparationOptions`).

    fat : FatSpectrum or str, optional, both
        Fat spectrum or preset name (ppm, relative amplitudes). Default the six-peak spectrum: the
        methylene peak alone leaves the other peaks' signal as a PDFF bias.
    r2star_range_per_s : (float, float), both, default (0, 500)
        R2* grid limits in 1/s, 0 <= min < max. 500 1/s: with echoes up to about 6 ms faster decay leaves
        no measurable signal (about 13 mg Fe/g of liver iron at 1.5 T); raise it for heavy iron overload
        measured with short echoes. The regularised method refines R2* between grid values, the
        table-driven method keeps grid values (smoothed). With two echoes, default (0, 100): the values
        among which the one R2* held for the image is chosen (`orvex.methods.two_echo`).
    r2star_steps : int, both, default 21
        Number of R2* grid values, >= 1 (25 1/s apart on the default range): more values do not change the
        maps, fewer coarsen the table-driven method's R2* (docs/accuracy.md, "Defaults of separate"). With
        two echoes, default 11 (10 1/s apart).
    min_echo_energy_share : float, both, default 0
        Also leave out pixels whose echo energy sqrt(sum_k |s_k|^2) is below this fraction of the largest
        one in the slice, 0 <= share < 1 (`orvex.methods.masking.echo_energy_mask`; the command line's
        `--mask-threshold`). 0: the mask alone decides; dark tissue lies below 0.02 of the largest energy on
        real data (docs/accuracy.md).
    fieldmap_range_hz : (float, float), LutOptions
        Field-map grid limits in Hz relative to the centre that the method finds in the data. Default
        (-P/2, P/2) with P = 1 / (smallest echo spacing): one aliasing period holds every field value
        modulo P, a wider grid would only repeat values.
    fieldmap_steps : int, LutOptions
        Number of field-map grid values, >= 1. Default 101, a step of P/100 (10 Hz at 3 T with 1 ms
        spacing): fewer values raise the field-map error and the swaps, more cost time for a fraction of
        a hertz (docs/accuracy.md).
    mu : float, LutOptions
        Weight of the spatial coupling of the field map, >= 0 (dimensionless). Default 10: the smallest
        weight without swaps at 3 T and SNR 10, below the weights that pull the map across real field
        gradients (docs/accuracy.md). At 1.5 T with 3 echoes no weight stops this method's swaps: use the
        regularised method there.
    downsample_factor : int, LutOptions
        Block size of the search level, >= 1 pixels. Default 1 (full resolution): 2 is about 3 times
        faster but triples the field-map error (docs/accuracy.md); choose 2 for speed on large matrices.
    smoothness_weight : float, optional, RegularizedOptions
        Weight of the periodic field-map prior against the data, >= 0 (dimensionless). Default the
        library's 0.1: between region swaps at low SNR (below about 0.01) and cuts of field jumps drifting
        into tissue (above about 0.1) (docs/swapfree.md).
    fieldmap_samples : int, optional, RegularizedOptions
        Field-map samples per aliasing period, 0 to 65536; default the library's 0 = automatic: 16 per
        1/(last TE - first TE), the width of a residual minimum, and at least 64.
    max_candidates : int, optional, RegularizedOptions
        Residual minima kept per pixel and per 1/dTE, 1 to 8; default the library's 3: a pixel has two
        (a water- and a fat-dominant one) and rarely a third.
    max_sweeps : int, optional, RegularizedOptions
        Cap on the optimiser's sweeps, >= 1; default the library's 200: it usually stops after 5 to 25
        sweeps, once three in a row have changed almost no label and almost no energy (docs/swapfree.md).
    labelling : {"3d", "2d"}, optional, RegularizedOptions
        "3d": the field-map candidates of all slices of a volume are chosen together, with links between
        neighbouring slices; "2d": slice by slice. Default "3d" for a volume: it connects an organ that a
        dark band isolates within its slice to the slices around it (docs/swapfree.md).
    voxel_size_mm : (float, float, float), RegularizedOptions
        Spacing of the voxel centres along x, y and z in mm (along z the slice spacing, gap included), e.g.
        `Dataset.stated_voxel_size_mm`; weights the links of 3-D labelling by (smallest spacing / spacing)^2.
        Default None: the geometry is unknown; in-plane links are equal and the links between slices are
        weak (as for slices 5 voxels apart), since the field may step between slices of unknown spacing.
    fixed_r2star_per_s : float, optional, RegularizedOptions, two echoes only
        The R2* (1/s, >= 0) that the two-echo model holds for the whole image (two echoes cannot estimate
        it per voxel). Default: the value of the R2* grid whose field map is smoothest; give a known value
        (say from a multi-echo scan of the same subject) to hold that one instead.
    amplitudes : {"common_phase", "free_phase"}, optional, RegularizedOptions
        The final fit's water and fat amplitudes at each voxel's field map and R2*. "common_phase":
        W = w e^{i phi}, F = f e^{i phi} with w, f real and >= 0, since water and fat excited together
        share their phase at the echo origin; two parameters fewer, which removes amplitudes no voxel can
        hold (W and F far above the echoes, of nearly opposite phase, where the water and fat signals are
        nearly parallel: low field, short echo trains, fast decay). "free_phase": W and F complex, each with
        its own phase. Default "common_phase" where the echoes span less than half a period of the main fat
        peak's precession (`orvex.methods.options.COMMON_PHASE_BELOW_FAT_PERIODS`; e.g. 0.35 T), "free_phase"
        elsewhere, where it measured better on real data (docs/accuracy.md, "A phase-constrained
        estimate"). The uncertainty maps report the bound of the model used.

    Returns
    -------
    WaterFatResult
        water, fat (complex, in the frame of `images`), r2star (1/s), fieldmap (Hz), pdff (percent), mask
        (the reconstructed pixels; all maps are 0 elsewhere), each of the maps' shape; no fitted signal.
        Also pdff_sd, r2star_sd, fieldmap_sd (`orvex.quality.uncertainty`), swap_risk
        (`orvex.quality.swap_risk`), NaN outside the mask, the sense of precession used with its evidence
        (`precession`, `precession_clockwise`), for ``acquisition.readout == "bipolar"`` the polarity phase
        and amplitude ratio estimated and removed before the separation (`bipolar`,
        `orvex.methods.bipolar.BipolarCorrection`), and how each library call ended (`solve`, one
        `SolveSummary` per slice, or one for a volume labelled as a whole); with two echoes `notes` (R2* not
        estimable, the value held).

    Raises
    ------
    TypeError, ValueError
        An argument has the wrong type, shape or value; the message names it.
    MemoryError, RuntimeError
        The library failed; the message is its own.

    Notes
    -----
    The settings are also accepted as keyword arguments of `separate` itself, with a DeprecationWarning: they
    are put into the method's options (`mask_threshold` as `min_echo_energy_share`).
    Neither method prints (the package calls the library's silent entry points). Input arrays are never
    modified. With a monopolar readout (the default) the data are checked for the alternating echo phase
    of a bipolar readout (3 or more equally spaced echoes), and a warning on the ``orvex`` logger names
    ``readout="bipolar"`` when they show it (`orvex.methods.bipolar`). ``readout="bipolar"`` needs 3 or
    more equally spaced echoes (`ValueError` otherwise).

    Examples
    --------
    >>> from orvex import LutOptions, phantom
    >>> data = phantom.make_slice((64, 64), snr=30)
    >>> result = separate(data.images, data.acquisition)
    >>> result.pdff.shape
    (64, 64)
    >>> separate(data.images, data.acquisition, options=LutOptions(mu=5.0)).fieldmap.shape
    (64, 64)
    """
    options = _keyword_options(method, options, settings)
    volume = volumes.echo_volume(images, coil_axis)
    acquisition = acquisition_of_images(acquisition, field_strength_t, volume.n_echoes)
    _check_acquisition(options, acquisition)
    spectrum = options.fat_spectrum
    noise_test = mask is None  # `noise_mask` decides which voxels hold signal (no mask from the caller)
    keep = volumes.mask_stack(mask, volume.map_shape)
    acquisition, decision, correction = bipolar.resolve(volume, acquisition, spectrum)
    bound = _AMPLITUDE_BOUNDS[options.amplitudes_of(acquisition)]

    def combined(z: int) -> np.ndarray:
        images = coils.combine_slice(volume.data[:, :, z])
        return images if correction is None else correction.apply(images)

    def process(z: int, share: volumes.ThreadShare) -> dict:
        with share.threads() as threads:
            images = combined(z)
            maps, summary = _separate_slice(images, keep[:, :, z], acquisition, options, noise_test, threads)
        with share.threads() as threads:
            return {**maps, **quality_maps.slice_maps(images, maps, acquisition, spectrum, bound, threads=threads),
                    "solve": summary}

    if options.labelling_of(volume.is_volume) == "3d":
        slices = coils.CombinedSlices(volume)
        slices = slices if correction is None else bipolar.CorrectedSlices(slices, correction)
        threads = volumes.worker_count(workers)
        maps, summary = _separate_volume(slices, keep, acquisition, options, noise_test, threads)
        maps.update(volume_quality_maps(slices, maps, acquisition, spectrum, workers=threads, fit_model=bound))
        solves = (summary,)
    else:
        per_slice = volumes.run_slices(process, volume.n_slices, workers, progress, f"separate ({options.METHOD})")
        solves = tuple(maps.pop("solve") for maps in per_slice)
        maps = volumes.stack_maps(per_slice, volume.is_volume)
    notes, r2star = (), maps["r2star"]
    if acquisition.n_echoes == 2:  # held, not estimated
        fixed = getattr(options, "fixed_r2star_per_s", None) is not None
        notes = (two_echo.r2star_note(np.asarray(r2star)[np.asarray(maps["mask"], bool)], fixed),)
        r2star = np.full(np.shape(r2star), np.nan)
    return WaterFatResult(water=maps["water"], fat=maps["fat"], r2star=r2star,
                          fieldmap=maps["fieldmap"], pdff=pdff_percent(maps["water"], maps["fat"]),
                          mask=maps["mask"], precession=decision, bipolar=correction, solve=solves, notes=notes,
                          **{name: maps[name] for name in quality_maps.MAP_NAMES})
