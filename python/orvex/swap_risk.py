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

from . import _lib, model, uncertainty
from .result import pdff_percent

JUMP_SHARE = 0.35
WINDOW_RADIUS = 3  # the neighbourhood is (2 r + 1)^2 voxels
MARGIN_CLIP = 4.0
SWAP_SHARE_CHANGE = 0.4  # least change of the fat share that is a swap (the library's classification too)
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
    images = np.asarray(images)
    if images.ndim != 3 or images.shape[2] != len(acquisition.te_s):
        raise ValueError(f"`images` must have shape (nx, ny, {len(acquisition.te_s)}), got {images.shape}")
    for name, plane in planes.items():
        if np.shape(plane) != images.shape[:2]:
            raise ValueError(f"`{name}` must have shape {images.shape[:2]} like the images, got {np.shape(plane)}")
    if not (np.isfinite(sigma) and sigma > 0):
        raise ValueError(f"`sigma` must be finite and > 0, got {sigma}")
    if int(threads) < 1:
        raise ValueError(f"`threads` must be >= 1, got {threads}")
    return images


def _library_margins(images, r2star, fieldmap, readings, sigma: float, acquisition, fat_spectrum,
                     threads: int) -> list:
    """`margins` (nx, ny) of each reading (water, fat, mask) of the same images, R2* and field map.

    Each voxel's margin depends on its own data alone, so the library is called on blocks of rows: the
    Fortran-ordered copies of the echoes it takes then cost a block, not a second copy of the images, and
    serve every reading of the block."""
    algo = _lib.algo_record(fat_spectrum.ppm, fat_spectrum.relative_amplitudes)
    algo.r2_grid_min, algo.r2_grid_max = R2STAR_RANGE_PER_S
    r2star, fieldmap = np.asarray(r2star), np.asarray(fieldmap)
    readings = [(np.asarray(water), np.asarray(fat), np.asarray(mask, dtype=bool)) for water, fat, mask in readings]
    margins_out = [np.full(images.shape[:2], np.nan) for _ in readings]
    for rows in uncertainty.row_blocks(images.shape, LIBRARY_BLOCK_VOXELS):
        wanted = [(reading, margin) for reading, margin in zip(readings, margins_out) if np.any(reading[2][rows])]
        if not wanted:
            continue
        record = _lib.image_record(acquisition.te_s, acquisition.field_strength_t, 1.0,
                                   np.asfortranarray(images[rows].real, dtype=np.float64),
                                   np.asfortranarray(images[rows].imag, dtype=np.float64))
        shared = {"r2starmap": r2star[rows], "fm": fieldmap[rows]}
        for (water, fat, mask), margin in wanted:
            planes = {**shared, "mask": mask[rows], "wat_r": water[rows].real, "fat_r": fat[rows].real,
                      "wat_i": water[rows].imag, "fat_i": fat[rows].imag}
            maps_record = _lib.whole_image_inputs({name: np.asfortranarray(plane, dtype=np.float64)
                                                   for name, plane in planes.items()})
            block = np.empty(mask[rows].shape, order="F")
            _lib.call("orvex_swap_margins", record, algo, maps_record, float(sigma), _lib.double_pointer(block),
                      int(threads))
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
    fraction and the balance both lie beyond 0.5 +- SWAP_SHARE_CHANGE on one side (there a swap of either is
    any explanation of the other species, and both margins are the same). Those voxels get +inf. `misfit`:
    the delivered maps' |y - model|^2 over the mask's voxels (`model_residuals`), formed here when None."""
    inside = np.asarray(mask, dtype=bool)
    water, fat, r2star, fieldmap = (np.asarray(plane) for plane in (water, fat, r2star, fieldmap))
    if misfit is None:
        misfit = mask_residuals(images, water, fat, r2star, fieldmap, inside, acquisition, fat_spectrum)["misfit"]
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
    beyond = 0.5 + SWAP_SHARE_CHANGE
    same_swaps = ((fraction > beyond) & (balance > beyond)) | ((fraction < 1 - beyond) & (balance < 1 - beyond))
    searched = (r2star[inside] >= R2STAR_RANGE_PER_S[0]) & (r2star[inside] <= R2STAR_RANGE_PER_S[1])
    may_refute = inside & ~same_swaps
    may_refute[inside] &= ~((misfit < MARGIN_CLIP) & searched)  # kept for NaN: the library says NaN
    return 1.0 - fraction, fraction, may_refute


def _local_evidence(margin: np.ndarray, fieldmap: np.ndarray, mask: np.ndarray, jump_hz: float) -> np.ndarray:
    """Sum of `margin` (nx, ny, finite, 0 outside the mask) over the WINDOW_RADIUS neighbourhood of each
    voxel, counting only the mask's voxels whose field map lies within jump_hz of the voxel's own. A voxel
    farther than the radius from every voxel of the mask sums nothing (+0), so the sums run over the mask's
    bounding box widened by the radius only, each in the same order as over the whole plane."""
    r = WINDOW_RADIUS
    rows, columns = np.flatnonzero(np.any(mask, axis=1)), np.flatnonzero(np.any(mask, axis=0))
    evidence = np.zeros(mask.shape)
    if rows.size:
        box = (slice(max(rows[0] - r, 0), rows[-1] + r + 1), slice(max(columns[0] - r, 0), columns[-1] + r + 1))
        evidence[box] = _window_sums(margin[box], fieldmap[box], mask[box], jump_hz)
    return evidence


def _window_sums(margin: np.ndarray, fieldmap: np.ndarray, mask: np.ndarray, jump_hz: float) -> np.ndarray:
    """`_local_evidence` over a whole plane (nx, ny)."""
    nx, ny = mask.shape
    r = WINDOW_RADIUS
    padded_margin = np.pad(np.where(mask, margin, 0.0), r)
    padded_fieldmap = np.pad(np.where(mask, fieldmap, np.inf), r, constant_values=np.inf)
    evidence = np.zeros((nx, ny))
    # Working planes reused by every offset. Multiplying by the 0/1 test instead of selecting runs as plain
    # vector arithmetic and sums the same values (a margin times 0 is +-0, which leaves any sum unchanged).
    distance, same_piece, counted = np.empty((nx, ny)), np.empty((nx, ny), dtype=bool), np.empty((nx, ny))
    for dx in range(-r, r + 1):
        for dy in range(-r, r + 1):
            window = (slice(r + dx, r + dx + nx), slice(r + dy, r + dy + ny))
            np.abs(np.subtract(padded_fieldmap[window], fieldmap, out=distance), out=distance)
            np.less(distance, jump_hz, out=same_piece)
            evidence += np.multiply(padded_margin[window], same_piece, out=counted)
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
        residuals = mask_residuals(images, water, fat, r2star, fieldmap, mask, acquisition, fat_spectrum)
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
    regional = _posterior(_local_evidence(margin, fieldmap, mask, JUMP_SHARE * main_peak_hz)[mask])
    own = np.fmin(balance, reading)  # the stronger refutation of the voxel's reading; NaN only if both are
    decisive = own <= -MARGIN_CLIP  # False for NaN and +inf
    risk[mask] = np.where(decisive, np.maximum(regional, _posterior(np.where(decisive, own, 0.0))), regional)
    species = (residuals["other_species"] - residuals["misfit"]) / sigma ** 2
    undetermined = species < MARGIN_CLIP  # False for NaN
    risk[mask] = np.where(undetermined, np.maximum(risk[mask], UNDETERMINED_RISK), risk[mask])
    return risk


def mask_residuals(images, water, fat, r2star, fieldmap, mask, acquisition, fat_spectrum,
                   fit_model: str = "complex") -> dict:
    """`model_residuals` of the mask's voxels (in the mask's order) of a slice: images (nx, ny, n_echoes) and
    maps (nx, ny) in the model's frame, mask (nx, ny) bool. Evaluated block by block of rows, so that the
    (n, n_echoes) temporaries stay a few MiB instead of several copies of the images."""
    images = np.asarray(images)
    planes = [np.asarray(plane) for plane in (water, fat, r2star, fieldmap)]
    blocks = []
    for rows in uncertainty.row_blocks(mask.shape):
        inside = np.asarray(mask[rows], dtype=bool)
        blocks.append(model_residuals(images[rows][inside], *(plane[rows][inside] for plane in planes),
                                      acquisition, fat_spectrum, fit_model))
    return {name: np.concatenate([np.empty(0)] + [block[name] for block in blocks]) for name in RESIDUALS}


#: The residual energies of `model_residuals`.
RESIDUALS = ("misfit", "fit_view", "other_species")


def model_residuals(signal, water, fat, r2star, fieldmap, acquisition, fat_spectrum,
                    fit_model: str = "complex") -> dict:
    """The residual energies of voxels that the trust maps need, from one evaluation of the unit water and
    fat signals at the chosen maps: signal (n, n_echoes) in the model's frame, maps (n,); each (n,).

    "misfit": |y - model|^2 of the delivered maps; "fit_view": the same residual as the form of the fit
    `fit_model` sees the echoes (`uncertainty.residual_energy`, the noise estimate's), the misfit itself for
    the complex views; "other_species": R_s, the residual of the best explanation of the other species at
    the voxel's field map and R2* (`species_margins`), NaN where an input is not finite."""
    signal = np.asarray(signal)
    water, fat = np.asarray(water), np.asarray(fat)
    water_signal = model.unit_water_signal(r2star, fieldmap, acquisition)
    fat_signal = water_signal * model.fat_basis(acquisition, fat_spectrum)
    fitted = water[:, None] * water_signal + fat[:, None] * fat_signal
    difference = signal - fitted
    misfit = np.sum(difference.real ** 2 + difference.imag ** 2, axis=-1)
    bound = uncertainty.BOUND_MODELS[fit_model]
    fit_view = misfit if bound.magnitude_echoes == 0 else uncertainty.residual_energy(signal, fitted, fit_model)
    return {"misfit": misfit, "fit_view": fit_view,
            "other_species": _other_species_residual(signal, water, fat, water_signal, fat_signal)}


def species_margins(signal, water, fat, r2star, fieldmap, sigma: float, acquisition, fat_spectrum) -> np.ndarray:
    """m_s of voxels: signal (n, n_echoes) in the model's frame, the chosen maps (n,); NaN where an input
    is not finite.

    At a fixed field map and R2* the explanations of a voxel are a W + b F with w_k, f_k the water and fat
    signals of unit amplitude. The residual is a quadratic in (a, b) with its minimum outside the other
    species' set {|b| / (|a| + |b|) = t on the other side}, so the best explanation of the other species lies
    on the nearest edge of that set: share t* = max(1/2, s + SWAP_SHARE_CHANGE) for a chosen water-dominant
    share s (min(1/2, s - SWAP_SHARE_CHANGE) for a fat-dominant one). With g = (1 - t*) v w + t* f, |v| = 1
    the relative phase of the species and the common amplitude solved, R_s = |y|^2 - max_v |g^H y|^2 / |g|^2
    (`_best_explained_energy`); m_s = (R_s - |y - model|^2) / sigma^2."""
    residuals = model_residuals(signal, water, fat, r2star, fieldmap, acquisition, fat_spectrum)
    return (residuals["other_species"] - residuals["misfit"]) / sigma ** 2


def _other_species_residual(signal, water, fat, water_signal, fat_signal) -> np.ndarray:
    """R_s of `species_margins` from the unit water and fat signals (n, n_echoes) at the voxels' maps."""
    with np.errstate(invalid="ignore", divide="ignore"):
        share = np.abs(fat) / (np.abs(water) + np.abs(fat))
        edge = np.where(share < 0.5, np.maximum(0.5, share + SWAP_SHARE_CHANGE),
                        np.minimum(0.5, share - SWAP_SHARE_CHANGE))
        # The closed form multiplies fourth powers of the signal and of the basis: the signal in units of the
        # voxel's largest echo, the basis in units of its largest decay (|g^H y|^2 / |g|^2 does not see the
        # latter), so that neither extreme data nor an extreme R2* overflows it.
        scale = np.max(np.abs(signal), axis=-1, keepdims=True)
        unit = _in_units(signal, scale)
        decay = np.max(np.abs(water_signal), axis=-1, keepdims=True)
        return scale[..., 0] ** 2 * (np.sum(np.abs(unit) ** 2, axis=-1)
                                     - _best_explained_energy(_in_units(water_signal, decay),
                                                              _in_units(fat_signal, decay), unit, edge))


def _in_units(values, unit):
    """values (n, n_echoes) complex over unit (n, 1) real, the real and the imaginary parts divided apart:
    numpy's complex division takes the reciprocal of the divisor, which overflows where it is subnormal (a
    voxel of subnormal data, an R2* that leaves a subnormal decay)."""
    out = np.empty(np.shape(values), dtype=complex)
    np.divide(values.real, unit, out=out.real)
    np.divide(values.imag, unit, out=out.imag)
    return out


def _best_explained_energy(water_signal, fat_signal, signal, share):
    """max over |v| = 1 of |g^H y|^2 / |g|^2, g = (1 - share) v w + share f: the energy of y explained by the
    best explanation of that fat share. Numerator and denominator are both c0 + Re(c1 v); their ratio is
    stationary where Im((p0 q1 - q0 p1) v) = -Im(q1 conj(p1)) (the terms in v^2 cancel), which has the two
    solutions tried here: one is the maximum."""
    def inner(a, b):
        return np.einsum("...k,...k->...", np.conj(a), b)

    wy, fy = inner(water_signal, signal), inner(fat_signal, signal)
    mix = 2 * share * (1 - share)
    p0 = (1 - share) ** 2 * np.abs(wy) ** 2 + share ** 2 * np.abs(fy) ** 2
    p1 = mix * np.conj(wy) * fy
    q0 = (1 - share) ** 2 * inner(water_signal, water_signal).real + share ** 2 * inner(fat_signal, fat_signal).real
    q1 = mix * np.conj(inner(water_signal, fat_signal))
    c = p0 * q1 - q0 * p1
    size = np.abs(c)
    level = np.clip(np.divide(-np.imag(q1 * np.conj(p1)), size, out=np.zeros_like(size), where=size > 0), -1, 1)
    # v = exp(i (angle - arg c)) for angle = arcsin(level) and pi - arcsin(level), without transcendental
    # functions: exp(i angle) = +-sqrt(1 - level^2) + i level, exp(-i arg c) = conj(c) / |c| (1 where c = 0)
    rotation = np.divide(np.conj(c), size, out=np.ones_like(c), where=size > 0)
    root = np.sqrt(1.0 - level ** 2)
    best = np.full(size.shape, -np.inf)
    for cosine in (root, -root):
        v = (cosine + 1j * level) * rotation
        best = np.maximum(best, (p0 + np.real(p1 * v)) / (q0 + np.real(q1 * v)))
    return best


def _posterior(log_likelihood_ratio_x2: np.ndarray) -> np.ndarray:
    """1 / (1 + exp(x / 2)), the probability of the other explanation under equal priors, without overflow."""
    return 0.5 * (1.0 - np.tanh(log_likelihood_ratio_x2 / 4.0))
