"""How plausible the opposite water/fat assignment of a voxel is: the swap-risk map, in [0, 1].

Per voxel, the variable-projection residual over one aliasing period around the chosen field map (at the
voxel's R2*) has a few local minima; each is a water-dominant or a fat-dominant explanation of the voxel.
The opposite assignment is a minimum where the other species dominates and the fat share differs from the
chosen one's by more than 0.4 (a swap turns f into about 1 - f; a minimum at 45 % fat beside a chosen 55 %
is not a swap). The chosen solution's residual R_chosen is compared with the best minimum of the other
species, R_other, in noise units (`margins`, computed by the library):

    m = (R_other - R_chosen) / sigma^2,

which is twice the log-likelihood ratio of the two explanations under Gaussian noise (negative: the voxel's
own data prefer the other species). A single voxel rarely decides: with 3 echoes both explanations often fit
almost equally. A swap, however, affects a region, so the evidence of a voxel is the sum of the margins of
its neighbourhood ((2 `WINDOW_RADIUS` + 1)^2 voxels) over the voxels on the same piece of field map: those
whose field map lies within `JUMP_SHARE` of the main fat peak's frequency of the voxel's own (a swapped
region's field map is shifted by about that much against its surroundings, so its evidence is not mixed
with theirs). Each margin is limited to +-`MARGIN_CLIP`, so that a few misfit voxels (edges, flow) do not
outvote the rest, and the risk is the posterior probability of the other explanation under equal priors:

    risk = 1 / (1 + exp(M / 2)),   M = sum over the neighbourhood of clip(m, -MARGIN_CLIP, MARGIN_CLIP).

A region whose own data favour the other species (decided by its neighbours against its own data) gets a
risk above 0.5; a few voxels with ambiguous data about 0.5; tissue that its data support about 0. Voxels
without a minimum of the other species have margin +`MARGIN_CLIP`. The chosen species is compared at its
own optimum near the estimate, the other at the best of its minima, both polished in field map and R2*.

A swap need not form a region, though: the table-driven method's smoothing leaves swapped voxels scattered
among correct ones, where the neighbourhood's sum outvotes them although their own data are decisive. Such
a voxel's field map is also off its data's own, which parts the phases of its amplitudes: the fat fraction
a user reads (magnitude discrimination, `result.pdff_percent`) then lies far from the amplitudes' balance
|F| / (|W| + |F|), by tens of points, and an explanation that is no swap of the balance can be one of
the reading. The voxel's own margin m_own is therefore the lower of m and of the same margin taken against
the reported fraction (`reading_margins`). A voxel whose m_own is at or below -`MARGIN_CLIP` (its data
alone refute its reading by a likelihood ratio of at least e^2, about 7) keeps its own posterior when that
is the higher:

    risk = max(1 / (1 + exp(M / 2)), 1 / (1 + exp(m_own / 2)))   where m_own <= -MARGIN_CLIP.

The regional sum keeps m, the evidence about the species balance the whole region shares.

Nor need a wrong reading come from a wrong field map. A voxel with a weak signal (a few noise units, at the
edge of an organ or in a partial-volume voxel between fat and water) lies on its region's piece of field map,
whose decisive neighbours give it a risk near 0, yet its species is fixed by its own amplitudes alone, which
noise can tip either way. The evidence its data hold about the species at that field map is the species
margin

    m_s = (R_s - R_maps) / sigma^2,

R_maps the residual of the delivered maps and R_s that of the best explanation of the other species at the
voxel's own field map and R2* (the amplitudes free, the fat share held on the other side as above; see
`species_margins`). Where m_s is below
`MARGIN_CLIP` the voxel's data cannot reject the other species by a likelihood ratio of e^2 even with the
field map known: its reading is undetermined and its risk is at least 1/2.
"""

from __future__ import annotations

import numpy as np

from ..core import model
from ..core.blocks import row_blocks
from ..core.result import pdff_percent
from ..native import binding
from . import uncertainty

JUMP_SHARE = 0.35
WINDOW_RADIUS = 3  # the neighbourhood is (2 r + 1)^2 voxels
MARGIN_CLIP = 4.0
UNDETERMINED_RISK = 0.5  # the risk of a voxel whose data cannot tell the species apart: equal odds
R2STAR_RANGE_PER_S = (0.0, 500.0)  # the range the methods search (1/s), in which the polish keeps R2*
LIBRARY_BLOCK_VOXELS = 1 << 16  # voxels per library call: enough to keep its threads busy


def margins(images, water, fat, r2star, fieldmap, mask, sigma: float, acquisition, fat_spectrum,
            threads: int = 1) -> np.ndarray:
    """m of a slice (nx, ny): images (nx, ny, n_echoes) complex and the chosen maps (nx, ny) in the model's
    frame, mask (nx, ny) bool, sigma > 0 the noise sd of the real and imaginary parts. NaN outside the mask,
    +inf where the voxel has no explanation of the other species.

    Computed by the library (`orvex_swap_margins`): the curve over one aliasing period (48 field values) at
    the voxel's R2*, its minima classified by the fat share, the best of each species polished in field map
    and R2* (a first round for every voxel, the two finer rounds only where the margin after it is below 16:
    elsewhere they cannot bring it down to MARGIN_CLIP). The caller's arrays are only read."""
    images = _checked(images, {"water": water, "fat": fat, "r2star": r2star, "fieldmap": fieldmap, "mask": mask},
                      sigma, threads, acquisition)
    return _library_margins(images, r2star, fieldmap, [(water, fat, mask)], sigma, acquisition, fat_spectrum,
                            threads)[0]


def _checked(images, planes: dict, sigma: float, threads: int, acquisition) -> np.ndarray:
    """The images as an array once the arguments of the margins are known to be valid (ValueError naming the
    first that is not)."""
    images = _checked_shapes(images, planes, threads, acquisition)
    if not (np.isfinite(sigma) and sigma > 0):
        raise ValueError(f"`sigma` must be finite and > 0, got {sigma}")
    return images


def _checked_shapes(images, planes: dict, threads: int, acquisition) -> np.ndarray:
    """`_checked` without the noise sd: images (nx, ny, n_echoes), the planes (nx, ny), threads >= 1."""
    images = np.asarray(images)
    if images.ndim != 3 or images.shape[2] != len(acquisition.te_s):
        raise ValueError(f"`images` must have shape (nx, ny, {len(acquisition.te_s)}), got {images.shape}")
    for name, plane in planes.items():
        if np.shape(plane) != images.shape[:2]:
            raise ValueError(f"`{name}` must have shape {images.shape[:2]} like the images, got {np.shape(plane)}")
    if int(threads) < 1:
        raise ValueError(f"`threads` must be >= 1, got {threads}")
    return images


def _echo_stacks(images: np.ndarray) -> tuple:
    """The library's per-echo stacks (real, imaginary) of a block of rows of images (rows, ny, n_echoes).

    The per-voxel entry points (`orvex_swap_margins`, `orvex_model_residuals`) do not care how the voxels are
    arranged, so a block is handed over as the plane of its transpose, (ny, rows) with x fastest: that is
    the C order of the block, so each echo's plane is copied reading the images in order, and the real maps
    need no copy at all (`_library_plane`)."""
    echo_major = np.moveaxis(images, -1, 0)
    return (np.ascontiguousarray(echo_major.real, dtype=np.float64).T,
            np.ascontiguousarray(echo_major.imag, dtype=np.float64).T)


def _library_plane(plane) -> np.ndarray:
    """A block of rows (rows, ny) of a map as the library's plane of its transpose (`_echo_stacks`):
    Fortran-ordered float64, copied only when the map is not C-ordered float64 already."""
    return np.asfortranarray(np.asarray(plane, dtype=np.float64).T)


def _maps_record(water, fat, r2star, fieldmap, mask):
    """The maps of a block of rows as the record of a reconstruction's seven planes (`_library_plane`)."""
    planes = {"r2starmap": r2star, "fm": fieldmap, "mask": mask, "wat_r": np.real(water), "fat_r": np.real(fat),
              "wat_i": np.imag(water), "fat_i": np.imag(fat)}
    return binding.whole_image_inputs({name: _library_plane(plane) for name, plane in planes.items()})


def _image_record(images, acquisition):
    """The record of a block of rows of images in the model's frame (`_echo_stacks`)."""
    return binding.image_record(acquisition.te_s, acquisition.field_strength_t, 1.0, *_echo_stacks(images))


def _library_margins(images, r2star, fieldmap, readings, sigma: float, acquisition, fat_spectrum,
                     threads: int) -> list:
    """`margins` (nx, ny) of each reading (water, fat, mask) of the same images, R2* and field map.

    Each voxel's margin depends on its own data alone, so the library is called on blocks of rows: the
    per-echo stacks it takes then cost a block, not a second copy of the images, and serve every reading of
    the block."""
    algo = binding.algo_record(fat_spectrum.ppm, fat_spectrum.relative_amplitudes)
    algo.r2_grid_min, algo.r2_grid_max = R2STAR_RANGE_PER_S
    r2star, fieldmap = np.asarray(r2star), np.asarray(fieldmap)
    readings = [(np.asarray(water), np.asarray(fat), np.asarray(mask, dtype=bool)) for water, fat, mask in readings]
    margins_out = [np.full(images.shape[:2], np.nan) for _ in readings]
    for rows in row_blocks(images.shape[0], images.shape[1], LIBRARY_BLOCK_VOXELS):
        wanted = [(reading, margin) for reading, margin in zip(readings, margins_out) if np.any(reading[2][rows])]
        if not wanted:
            continue
        record = _image_record(images[rows], acquisition)
        for (water, fat, mask), margin in wanted:
            block = np.empty(mask[rows].shape)
            binding.call("orvex_swap_margins", record, algo,
                      _maps_record(water[rows], fat[rows], r2star[rows], fieldmap[rows], mask[rows]), float(sigma),
                      binding.double_pointer(block.T), int(threads))
            margin[rows] = block
    return margins_out


def reading_margins(images, water, fat, r2star, fieldmap, mask, sigma: float, acquisition, fat_spectrum,
                    threads: int = 1, misfit=None) -> np.ndarray:
    """`margins` against the fat fraction a user reads, `result.pdff_percent` (magnitude discrimination),
    instead of the species balance |F| / (|W| + |F|) of the amplitudes. The two agree when water and fat are
    in phase, as the signal model has them at the right field map; at a field map off the data's own the
    amplitudes' phases part and the reported fraction can lie 40 points from the balance. The library reads
    the chosen amplitudes only through their fat share, so it is given amplitudes in phase whose share is the
    reported fraction.

    It is used only where it refutes the reading (at or below -MARGIN_CLIP) more strongly than `margins`,
    and the library is called only where it can: not where the delivered maps leave less than MARGIN_CLIP
    noise units of residual (R2* inside the searched range; the chosen explanation fits at least as well as
    they do and the other no better than exactly, so the margin exceeds -MARGIN_CLIP), nor where the reported
    fraction and the balance both lie beyond 0.5 +- the swap share change (`binding.swap_share_change`) on one side (there a swap of either is
    any explanation of the other species, and both margins are the same). Those voxels get +inf. `misfit`:
    the delivered maps' |y - model|^2 over the mask's voxels (`model_residuals`), formed here when None."""
    inside = np.asarray(mask, dtype=bool)
    water, fat, r2star, fieldmap = (np.asarray(plane) for plane in (water, fat, r2star, fieldmap))
    if misfit is None:
        misfit = mask_residuals(images, water, fat, r2star, fieldmap, inside, acquisition, fat_spectrum,
                                threads=threads)["misfit"]
    reading_water, reading_fat, may_refute = _reading(water, fat, r2star, inside, misfit / sigma ** 2)
    margin = np.where(inside, np.inf, np.nan)
    if np.any(may_refute):
        margin[may_refute] = margins(images, reading_water, reading_fat, r2star, fieldmap, may_refute, sigma,
                                     acquisition, fat_spectrum, threads)[may_refute]
    return margin


def _reading(water, fat, r2star, inside, misfit):
    """(water, fat, may_refute) of `reading_margins`: amplitudes in phase whose fat share is the reported
    fraction, and the voxels of the mask `inside` where the reading margin may refute the reading, from the
    delivered maps' misfit over the mask's voxels in noise units."""
    fraction = pdff_percent(water, fat) / 100.0
    with np.errstate(invalid="ignore", divide="ignore"):
        balance = np.abs(fat) / (np.abs(water) + np.abs(fat))
    beyond = 0.5 + binding.swap_share_change()
    same_swaps = ((fraction > beyond) & (balance > beyond)) | ((fraction < 1 - beyond) & (balance < 1 - beyond))
    searched = (r2star[inside] >= R2STAR_RANGE_PER_S[0]) & (r2star[inside] <= R2STAR_RANGE_PER_S[1])
    may_refute = inside & ~same_swaps
    may_refute[inside] &= ~((misfit < MARGIN_CLIP) & searched)  # kept for NaN: the library says NaN
    return 1.0 - fraction, fraction, may_refute


def _local_evidence(margin: np.ndarray, fieldmap: np.ndarray, mask: np.ndarray, jump_hz: float,
                    threads: int = 1) -> np.ndarray:
    """Sum of `margin` (nx, ny, finite) over the WINDOW_RADIUS neighbourhood of each voxel, counting only the
    mask's voxels whose field map lies within jump_hz of the voxel's own; +0 where none does. Summed by the
    library (`orvex_margin_sums`) in a fixed order of the offsets, along the first axis outer, on `threads`
    threads (the sums do not depend on it)."""
    evidence = np.zeros(np.shape(mask))
    if evidence.size == 0:
        return evidence
    planes = [_library_plane(plane) for plane in (margin, fieldmap, mask)]
    # The library's plane is the transpose (`_library_plane`): its offsets along y are this array's first axis.
    binding.call("orvex_margin_sums", evidence.shape[1], evidence.shape[0], *map(binding.double_pointer, planes),
              WINDOW_RADIUS, float(jump_hz), binding.double_pointer(evidence.T), int(threads))
    return evidence


def swap_risk(images, water, fat, r2star, fieldmap, mask, sigma: float, acquisition, fat_spectrum,
              threads: int = 1, residuals=None) -> np.ndarray:
    """The swap-risk map (nx, ny) of a slice: images (nx, ny, n_echoes) and maps (nx, ny) in the model's
    frame, mask (nx, ny) bool; NaN outside the mask, and everywhere when sigma is not finite. `residuals`:
    `mask_residuals` of the same images and maps, formed here when None."""
    risk = np.full(mask.shape, np.nan)
    if not np.any(mask) or not np.isfinite(sigma) or sigma <= 0:
        return risk
    images = _checked(images, {"water": water, "fat": fat, "r2star": r2star, "fieldmap": fieldmap, "mask": mask},
                      sigma, threads, acquisition)
    water, fat, r2star, fieldmap = (np.asarray(plane) for plane in (water, fat, r2star, fieldmap))
    mask = np.asarray(mask, dtype=bool)
    if residuals is None:
        residuals = mask_residuals(images, water, fat, r2star, fieldmap, mask, acquisition, fat_spectrum,
                                   threads=threads)
    # The balance and the reading margins (`margins`, `reading_margins`) from one pass over the images.
    reading_water, reading_fat, may_refute = _reading(water, fat, r2star, mask, residuals["misfit"] / sigma ** 2)
    balance, reading = _library_margins(images, r2star, fieldmap,
                                        [(water, fat, mask), (reading_water, reading_fat, may_refute)], sigma,
                                        acquisition, fat_spectrum, threads)
    balance, reading = balance[mask], np.where(may_refute, reading, np.inf)[mask]
    m = np.clip(np.nan_to_num(balance, nan=0.0, posinf=MARGIN_CLIP, neginf=-MARGIN_CLIP), -MARGIN_CLIP, MARGIN_CLIP)
    frequencies = model.fat_frequencies_hz(fat_spectrum, acquisition.field_strength_t)
    main_peak_hz = abs(frequencies[int(np.argmax(fat_spectrum.relative_amplitudes))])
    margin = np.zeros(mask.shape)
    margin[mask] = m
    regional = _posterior(_local_evidence(margin, fieldmap, mask, JUMP_SHARE * main_peak_hz, threads)[mask])
    own = np.fmin(balance, reading)  # the stronger refutation of the voxel's reading; NaN only if both are
    decisive = own <= -MARGIN_CLIP  # False for NaN and +inf
    risk[mask] = np.where(decisive, np.maximum(regional, _posterior(np.where(decisive, own, 0.0))), regional)
    species = (residuals["other_species"] - residuals["misfit"]) / sigma ** 2
    undetermined = species < MARGIN_CLIP  # False for NaN
    risk[mask] = np.where(undetermined, np.maximum(risk[mask], UNDETERMINED_RISK), risk[mask])
    return risk


def mask_residuals(images, water, fat, r2star, fieldmap, mask, acquisition, fat_spectrum,
                   fit_model: str = "complex", threads: int = 1) -> dict:
    """`model_residuals` of the mask's voxels (in the mask's order) of a slice: images (nx, ny, n_echoes) and
    maps (nx, ny) in the model's frame, mask (nx, ny) bool. Computed by the library
    (`orvex_model_residuals`) block by block of rows, so that its per-echo stacks cost a block, not a second
    copy of the images, on `threads` threads (the residuals do not depend on it)."""
    if fit_model not in uncertainty.BOUND_MODELS:
        raise ValueError(f"`fit_model` must be one of {sorted(uncertainty.BOUND_MODELS)}, got {fit_model!r}")
    images = _checked_shapes(images, {"water": water, "fat": fat, "r2star": r2star, "fieldmap": fieldmap,
                                      "mask": mask}, threads, acquisition)
    water, fat, r2star, fieldmap = (np.asarray(plane) for plane in (water, fat, r2star, fieldmap))
    mask = np.asarray(mask, dtype=bool)
    algo = binding.algo_record(fat_spectrum.ppm, fat_spectrum.relative_amplitudes)
    blocks = {name: [np.empty(0)] for name in RESIDUALS}
    for rows in row_blocks(mask.shape[0], mask.shape[1], LIBRARY_BLOCK_VOXELS):
        inside = mask[rows]
        if not np.any(inside):
            continue
        planes = {name: np.empty(inside.shape) for name in RESIDUALS}
        binding.call("orvex_model_residuals", uncertainty.BOUND_MODELS[fit_model].code,
                  _image_record(images[rows], acquisition), algo,
                  _maps_record(water[rows], fat[rows], r2star[rows], fieldmap[rows], inside),
                  *(binding.double_pointer(planes[name].T) for name in RESIDUALS), int(threads))
        for name in RESIDUALS:
            blocks[name].append(planes[name][inside])
    return {name: np.concatenate(blocks[name]) for name in RESIDUALS}


#: The residual energies of `model_residuals`.
RESIDUALS = ("misfit", "fit_view", "other_species")


def model_residuals(signal, water, fat, r2star, fieldmap, acquisition, fat_spectrum,
                    fit_model: str = "complex", threads: int = 1) -> dict:
    """The residual energies of voxels that the trust maps need, from one evaluation of the unit water and
    fat signals at the chosen maps: signal (n, n_echoes) in the model's frame, maps (n,); each (n,).

    "misfit": |y - model|^2 of the delivered maps; "fit_view": the same residual as the form of the fit
    `fit_model` sees the echoes (`uncertainty.residual_energy`, the noise estimate's), the misfit itself for
    the complex views; "other_species": R_s, the residual of the best explanation of the other species at
    the voxel's field map and R2* (`species_margins`), NaN where an input is not finite. Computed by the
    library (`orvex_model_residuals`)."""
    signal = np.asarray(signal)
    if signal.ndim != 2 or signal.shape[1] != len(acquisition.te_s):
        raise ValueError(f"`signal` must have shape (n, {len(acquisition.te_s)}), got {signal.shape}")
    maps = {"water": water, "fat": fat, "r2star": r2star, "fieldmap": fieldmap}
    for name, plane in maps.items():
        if np.shape(plane) != signal.shape[:1]:
            raise ValueError(f"`{name}` must have shape {signal.shape[:1]} like the signal, got {np.shape(plane)}")
    # the voxels as one (n, 1) plane
    return mask_residuals(signal[:, None, :], *(np.asarray(plane)[:, None] for plane in maps.values()),
                          np.ones((len(signal), 1), dtype=bool), acquisition, fat_spectrum, fit_model, threads)


def species_margins(signal, water, fat, r2star, fieldmap, sigma: float, acquisition, fat_spectrum) -> np.ndarray:
    """m_s of voxels: signal (n, n_echoes) in the model's frame, the chosen maps (n,); NaN where an input
    is not finite.

    At a fixed field map and R2* the explanations of a voxel are a W + b F with w_k, f_k the water and fat
    signals of unit amplitude. The residual is a quadratic in (a, b) with its minimum outside the other
    species' set {|b| / (|a| + |b|) = t on the other side}, so the best explanation of the other species lies
    on the nearest edge of that set: share t* = max(1/2, s + the swap share change) for a chosen water-dominant
    share s (min(1/2, s - the swap share change) for a fat-dominant one). With g = (1 - t*) v w + t* f, |v| = 1
    the relative phase of the species and the common amplitude solved, R_s = |y|^2 - max_v |g^H y|^2 / |g|^2
    (`model_residuals`); m_s = (R_s - |y - model|^2) / sigma^2."""
    residuals = model_residuals(signal, water, fat, r2star, fieldmap, acquisition, fat_spectrum)
    return (residuals["other_species"] - residuals["misfit"]) / sigma ** 2


def _posterior(log_likelihood_ratio_x2: np.ndarray) -> np.ndarray:
    """1 / (1 + exp(x / 2)), the probability of the other explanation under equal priors, without overflow."""
    return 0.5 * (1.0 - np.tanh(log_likelihood_ratio_x2 / 4.0))
