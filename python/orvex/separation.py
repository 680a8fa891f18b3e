"""Whole-image water-fat separation without starting maps (`separate`).

Both methods estimate, for every pixel of a slice, the complex water and fat amplitudes, one R2* shared by
both and the field map of the multi-peak signal model

    S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k),   c_k = sum_p a_p exp(i 2 pi 42.58 B0 ppm_p t_k),

from the echo images alone. The field map is the hard part: the data determine it only modulo the aliasing
period P = 1 / dTE (for uniformly spaced echoes, shifting fm by P changes every echo by a phase that the
amplitudes absorb), and within a period a pixel's residual usually has two minima, a water-dominant and a
fat-dominant explanation. Choosing the wrong one swaps water and fat.

"regularized" (`orvex_separate_regularized`)
    Per pixel, the minima of the variable-projection residual over one period are candidates; one
    candidate per pixel is chosen for the whole slice at once by minimising the residual excess plus a
    penalty periodic in the field difference of neighbours (weighted by the darker neighbour's signal
    energy, so that the field may jump where the image is dark); the field map is then unwrapped, and R2*
    and the amplitudes are fitted at full resolution. Handles field maps spanning several periods, jumps at
    dark boundaries and pure fat touching pure water.
"lut"  (`VARPRO_LUT`, the table-driven method)
    A grid search over field map and R2* on a block-downsampled slice, with the grid's centre moved onto
    the image's field-map range, a 3x3 median filter and a linear spatial coupling of neighbours (weight
    `mu`), bilinear upsampling, masked smoothing and the amplitudes at full resolution. Fast, but its
    linear smoothing steps are wrong across a wrap of the field map.

Units: echo times in seconds, field in tesla, field map in Hz, R2* in 1/s. The amplitudes are in the units
and the phase frame of the input images.
"""

from __future__ import annotations

import dataclasses
import math
import sys
import numbers
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import _lib, bipolar, coils, quality, volumes
from .acquisition import Acquisition, FatSpectrum, acquisition_of_images, as_fat_spectrum, finite_real
from .result import WaterFatResult, pdff_percent

METHODS = ("regularized", "lut")
LABELLINGS = ("3d", "2d")
DEFAULT_METHOD = "regularized"

# Defaults of the settings; `separate`'s docstring gives the reason for each, docs/accuracy.md the measurements.
DEFAULT_R2STAR_RANGE_PER_S = (0.0, 500.0)
DEFAULT_R2STAR_STEPS = 21
DEFAULT_MASK_THRESHOLD = 0.0
DEFAULT_FIELDMAP_STEPS = 101
DEFAULT_MU = 10.0
DEFAULT_DOWNSAMPLE_FACTOR = 1

# Settings read by one method only; passing one to the other method is an error, not silently ignored.
_LUT_ONLY = ("fieldmap_range_hz", "fieldmap_steps", "mu", "downsample_factor")
_REGULARIZED_ONLY = ("smoothness_weight", "fieldmap_samples", "max_candidates", "max_sweeps")
_MAX_CANDIDATES = 8
_MAX_FIELDMAP_SAMPLES = 65536
_INT32_MAX = 2**31 - 1


def aliasing_period_hz(te_s) -> float:
    """1 / (smallest spacing of the distinct echo times), in Hz: the period of the field-map ambiguity of a
    uniformly spaced acquisition (echo times in seconds)."""
    distinct = np.unique(np.asarray(te_s, dtype=np.float64))
    if distinct.size < 2:
        raise ValueError("the echo times need at least two distinct values to define an echo spacing")
    return float(1.0 / np.min(np.diff(distinct)))


def _integer(value, name: str, low: int, high: int = _INT32_MAX) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"`{name}` must be an integer, got {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"`{name}` must be between {low} and {high}, got {value}")
    return int(value)


def _range(value, name: str, low: Optional[float] = None) -> tuple[float, float]:
    try:
        first, second = value
    except (TypeError, ValueError):
        raise TypeError(f"`{name}` must be a pair (min, max), got {value!r}") from None
    minimum, maximum = finite_real(first, f"{name}[0]"), finite_real(second, f"{name}[1]")
    if not minimum < maximum:
        raise ValueError(f"`{name}` must have min < max, got ({minimum}, {maximum})")
    if low is not None and minimum < low:
        raise ValueError(f"`{name}` must not go below {low}, got ({minimum}, {maximum})")
    return minimum, maximum


def _non_negative(value, name: str) -> float:
    number = finite_real(value, name)
    if number < 0:
        raise ValueError(f"`{name}` must be >= 0, got {number}")
    return number


@dataclass(frozen=True)
class _Settings:
    """Checked settings of one `separate` call (the records' fields, in the API's units)."""

    method: str
    r2star_range_per_s: tuple
    r2star_steps: int
    mask_threshold: float
    fieldmap_range_hz: tuple = (0.0, 0.0)
    fieldmap_steps: int = 1
    mu: float = 0.0
    downsample_factor: int = 1
    regularized: Optional[_lib.RegularizedParams] = None
    noise_test: bool = True  # `noise_mask` decides which voxels hold signal (no mask from the caller)

    def algo_record(self, spectrum: FatSpectrum) -> _lib.AlgoParams:
        record = _lib.algo_record(spectrum.ppm, spectrum.relative_amplitudes)
        record.fm_grid_min, record.fm_grid_max = self.fieldmap_range_hz
        record.fm_grid_n = self.fieldmap_steps
        record.r2_grid_min, record.r2_grid_max = self.r2star_range_per_s
        record.r2_grid_n = self.r2star_steps
        record.mu = self.mu
        record.mask_threshold = 0.0  # the mask is made in Python (`signal_mask`), the methods keep all of it
        record.downsample_factor = self.downsample_factor
        return record


def _settings(method, acquisition: Acquisition, given: dict) -> _Settings:
    if method not in METHODS:
        raise ValueError(f"`method` must be one of {list(METHODS)}, got {method!r}")
    foreign = _REGULARIZED_ONLY if method == "lut" else _LUT_ONLY
    for name in foreign:
        if given[name] is not None:
            raise ValueError(f"`{name}` is a setting of the other method and is not read by method {method!r}")
    common = dict(
        method=method,
        r2star_range_per_s=_range(given["r2star_range_per_s"], "r2star_range_per_s", low=0.0),
        r2star_steps=_integer(given["r2star_steps"], "r2star_steps", 1),
        mask_threshold=finite_real(given["mask_threshold"], "mask_threshold"))
    if not 0.0 <= common["mask_threshold"] < 1.0:
        raise ValueError(f"`mask_threshold` must be in [0, 1), got {common['mask_threshold']}")
    if method == "lut":
        period = aliasing_period_hz(acquisition.te_s)
        fieldmap_range = given["fieldmap_range_hz"]
        return _Settings(
            **common,
            fieldmap_range_hz=(-period / 2, period / 2) if fieldmap_range is None
            else _range(fieldmap_range, "fieldmap_range_hz"),
            fieldmap_steps=_integer(_default(given["fieldmap_steps"], DEFAULT_FIELDMAP_STEPS), "fieldmap_steps",
                                    1),
            mu=_non_negative(_default(given["mu"], DEFAULT_MU), "mu"),
            downsample_factor=_integer(_default(given["downsample_factor"], DEFAULT_DOWNSAMPLE_FACTOR),
                                       "downsample_factor", 1))
    if len(set(acquisition.te_s)) != acquisition.n_echoes:
        # One aliasing period needs the spacings between echoes; a repeated echo time has none.
        raise ValueError(f"`acquisition` repeats an echo time, which method 'regularized' cannot use, got "
                         f"{list(acquisition.te_s)}")
    record = _lib.regularized_defaults()
    if given["smoothness_weight"] is not None:
        record.smoothness_weight = _non_negative(given["smoothness_weight"], "smoothness_weight")
    if given["fieldmap_samples"] is not None:
        record.fm_samples = _integer(given["fieldmap_samples"], "fieldmap_samples", 0, _MAX_FIELDMAP_SAMPLES)
    if given["max_candidates"] is not None:
        record.max_candidates = _integer(given["max_candidates"], "max_candidates", 1, _MAX_CANDIDATES)
    if given["max_sweeps"] is not None:
        record.max_sweeps = _integer(given["max_sweeps"], "max_sweeps", 1)
    return _Settings(**common, regularized=record)


def _labelling(value, method: str, is_volume: bool) -> str:
    if value is None:
        return "3d" if is_volume and method == "regularized" else "2d"
    if value not in LABELLINGS:
        raise ValueError(f"`labelling` must be one of {list(LABELLINGS)}, got {value!r}")
    if value == "3d" and method != "regularized":
        raise ValueError(f"`labelling` '3d' is a setting of method 'regularized', not of method {method!r}")
    return value


def _voxel_size(value) -> tuple:
    if value is None:
        return (1.0, 1.0, 1.0)
    try:
        sizes = tuple(value)
    except TypeError:
        raise TypeError(f"`voxel_size_mm` must be three numbers (x, y, z), got {value!r}") from None
    if len(sizes) != 3:
        raise ValueError(f"`voxel_size_mm` must be three numbers (x, y, z), got {value!r}")
    sizes = tuple(finite_real(size, "voxel_size_mm") for size in sizes)
    if min(sizes) <= 0:
        raise ValueError(f"`voxel_size_mm` must be positive, got {sizes}")
    return sizes


def _default(value, default):
    return default if value is None else value


def _power_of_two_scale(largest: float) -> float:
    """2^-e such that `largest` (the largest magnitude of the images) times it lies in (0.5, 1]; 1 for 0.

    The table-driven method's confidence weights are 1 / (residual + 1e-9), a constant in the units of
    signal energy, so its coupling would depend on the scanner's arbitrary intensity scale; and the echo
    energy of `signal_mask` would overflow or underflow for extreme intensities. Scaling by a power of two
    is exact in floating point, so the data lose nothing and the amplitudes scale back exactly. For subnormal
    images the scale stops at 2^1023, the largest power of two a double holds (2^1073 would overflow).
    """
    if largest == 0.0:
        return 1.0
    return math.ldexp(1.0, min(-math.frexp(largest)[1], sys.float_info.max_exp - 1))


def _row_blocks(shape: tuple, block_bytes: int = 4 << 20) -> list:
    """Slices of about `block_bytes` of complex samples along x (at least one row): the slice is prepared
    block by block, so that its element-wise steps need no temporaries of the slice's size (each step is the
    same per element)."""
    nx, ny, n_echoes = shape
    rows = max(1, block_bytes // (16 * max(1, ny * n_echoes)))
    return [slice(start, min(start + rows, nx)) for start in range(0, nx, rows)]


#: Blocks that stay in the cache while they are copied into the library's echo-major stacks: the copy
#: transposes the samples, and runs 2.4x faster than in blocks of 4 MiB (256 x 256 x 6 slice).
_CACHED_BLOCK_BYTES = 256 << 10


def _echo_energy(images: np.ndarray) -> np.ndarray:
    return np.sqrt(np.sum(images.real ** 2 + images.imag ** 2, axis=-1))


#: Probability that a neighbourhood of pure noise passes the noise test of `noise_mask`, and that a voxel of
#: air on the edge of the kept region passes on its own energy, or on its 3 x 3 neighbourhood's.
NOISE_FALSE_ALARM = 1e-6
EDGE_FALSE_ALARM = 1e-2
EDGE_NEIGHBOURS_FALSE_ALARM = 1e-3
# The background cluster: energies up to this quantile of the noise distribution, at least this many voxels,
# and neighbours uncorrelated (|correlation| below the limit; tissue is correlated, noise is not).
_CLUSTER_QUANTILE = 0.999
_MIN_BACKGROUND_VOXELS = 32
_MAX_BACKGROUND_CORRELATION = 0.6
_NEIGHBOURHOOD = 5


def _scaled_energy(images: np.ndarray, scale: float) -> np.ndarray:
    """sum_k |scale s_k|^2 of (nx, ny, n_echoes) images, block by block (no temporaries of the slice's
    size); `scale` a power of two that keeps the squares in range (`_power_of_two_scale`)."""
    def energy(rows: slice) -> np.ndarray:
        block = np.ascontiguousarray(images[rows]) * scale
        return np.sum(block.real ** 2 + block.imag ** 2, axis=-1)

    return np.concatenate([energy(rows) for rows in _row_blocks(images.shape)])


def _stack_energy(real: np.ndarray, imag: np.ndarray) -> np.ndarray:
    """`_scaled_energy` of the images that echo-major (nx, ny, n_echoes) stacks hold, to the bit. Up to 7
    echoes numpy adds a voxel's terms one after the other, so the stacks are summed echo by echo over whole
    planes, the same additions in the same order at a quarter of the time (numpy sums a short last axis
    slowly); from 8 terms on it sums pairwise, and the stacks are summed as the images are."""
    n_echoes = real.shape[2]
    if n_echoes >= 8:
        return np.concatenate([np.sum(np.ascontiguousarray(real[rows]) ** 2 + np.ascontiguousarray(imag[rows]) ** 2,
                                      axis=-1) for rows in _row_blocks(real.shape)])
    energy, term, square = (np.empty(real.shape[:2], order="F") for _ in range(3))
    np.multiply(real[:, :, 0], real[:, :, 0], out=energy)
    energy += np.multiply(imag[:, :, 0], imag[:, :, 0], out=square)
    for k in range(1, n_echoes):
        np.multiply(real[:, :, k], real[:, :, k], out=term)
        term += np.multiply(imag[:, :, k], imag[:, :, k], out=square)
        energy += term
    return energy


def _chi2_quantile(q, dof):
    """The q quantile of the chi-squared distribution with dof degrees of freedom. Written with
    scipy.special, as scipy.stats computes it (the same values), because importing scipy.stats takes about
    a second and the first separation of a session would pay it."""
    from scipy.special import gammaincinv
    return 2 * gammaincinv(np.asarray(dof) / 2, q)


def _chi2_upper_quantile(p, dof):
    """The value a chi-squared variable with dof degrees of freedom exceeds with probability p."""
    from scipy.special import chdtri
    return chdtri(dof, p)


def noise_variance(images: np.ndarray, scale: float = 1.0, *, energy: Optional[np.ndarray] = None) -> float:
    """Variance of the noise of each real and imaginary part of `scale` times the images (nx, ny, n_echoes),
    estimated from the image's background; 0.0 when the image shows no background of Gaussian noise.

    For noise alone the echo energy E = sum_k |s_k|^2 over n echoes is sigma^2 times a chi-squared variable
    with 2n degrees of freedom. From a starting value, sigma^2 is re-estimated from the median energy of the
    voxels below the 99.9 % quantile of that distribution until it stops changing: the iteration settles on
    a cluster of voxels whose spread is that of noise. Starting values at the 1st to 50th percentile of E give
    the candidate clusters; the darkest one that holds at least 32 voxels whose neighbours are uncorrelated
    is the background (tissue is spatially correlated, noise is not). No such cluster gives 0.0.
    `energy` (nx, ny): the energies E of the scaled images when the caller has them already.
    """
    dof = 2 * images.shape[-1]
    energy = _scaled_energy(images, scale) if energy is None else energy
    median_ratio, clip_ratio = _chi2_quantile(0.5, dof), _chi2_quantile(_CLUSTER_QUANTILE, dof)
    # Sorted once, every cluster is a prefix of the sorted energies and its median the middle one of them or
    # the mean of the middle two: each step of the iteration is a binary search instead of a pass over the
    # slice.
    ordered = np.sort(energy.ravel())

    def median_of_first(size: int) -> float:
        low, high = float(ordered[(size - 1) // 2]), float(ordered[size // 2])
        return low if size % 2 else (low + high) / 2

    def settle(variance: float) -> float:
        for _ in range(200):
            size = int(np.searchsorted(ordered, variance * clip_ratio, side="right"))
            update = median_of_first(size) / median_ratio if size else 0.0
            if abs(update - variance) <= 1e-6 * variance:
                return update
            variance = update
        return variance

    starts = np.percentile(ordered, (1, 2, 5, 10, 20, 50)) / median_ratio
    for variance in sorted({settle(float(start)) for start in starts if start > 0.0}):
        if _uncorrelated_background(images, energy <= variance * clip_ratio, scale):
            return variance
    return 0.0


def _uncorrelated_background(images: np.ndarray, background: np.ndarray, scale: float) -> bool:
    """Whether the background voxels' neighbours along x are uncorrelated: |sum l conj(r)| below
    _MAX_BACKGROUND_CORRELATION of sqrt(sum |l|^2 sum |r|^2) over the pairs (l, r) of neighbouring
    background voxels, summed block by block of rows (a block and the row after it)."""
    pairs = background[1:] & background[:-1]
    if np.count_nonzero(background) < _MIN_BACKGROUND_VOXELS or np.count_nonzero(pairs) < _MIN_BACKGROUND_VOXELS // 2:
        return False
    product, left_energy, right_energy = 0.0, 0.0, 0.0
    for rows in _row_blocks(pairs.shape + images.shape[-1:]):
        left = images[rows.start + 1:rows.stop + 1][pairs[rows]] * scale
        right = images[rows][pairs[rows]] * scale
        product += np.sum(left * right.conj())
        left_energy += np.sum(np.abs(left) ** 2)
        right_energy += np.sum(np.abs(right) ** 2)
    norm = np.sqrt(left_energy * right_energy)
    return bool(norm > 0 and np.abs(product) < _MAX_BACKGROUND_CORRELATION * norm)


def noise_mask(images: np.ndarray, variance: float, scale: float = 1.0, *,
               energy: Optional[np.ndarray] = None) -> np.ndarray:
    """Voxels of (nx, ny, n_echoes) images that hold signal above noise of the given variance per part (of
    `scale` times the images).

    A voxel is kept when the summed echo energy of its 5 x 5 neighbourhood exceeds what noise alone reaches
    with probability NOISE_FALSE_ALARM (chi-squared with 2 n m degrees of freedom over the m voxels of the
    neighbourhood inside the image): tissue is kept down to an SNR near 1 per voxel, because its neighbours
    testify for it. Such neighbourhoods also pass in the two rings of air around the body; the outer ring is
    peeled off: a voxel on the edge of the kept region stays only when its own energy passes the test of one
    voxel at EDGE_FALSE_ALARM or its 3 x 3 neighbourhood passes the neighbourhood test at
    EDGE_NEIGHBOURS_FALSE_ALARM (per-voxel tests: about one edge voxel of air in a hundred passes, while dark
    tissue at the skin line, whose own energy is at the noise level but whose 3 x 3 neighbourhood holds
    partial-volume signal, stays). The inner ring, next
    to tissue, stays: peeling it too would cut dark tissue at the edge of the body (regions of low coil
    sensitivity), and a voxel lost there is a wrong answer while air kept costs nothing but time
    (measurements: docs/accuracy.md). Variance 0 (no background found) keeps every voxel with any signal.
    `energy` as in `noise_variance`.
    """
    from scipy.ndimage import binary_erosion, uniform_filter

    energy = _scaled_energy(images, scale) if energy is None else energy
    if variance <= 0.0:
        return energy > 0.0
    n_echoes = images.shape[-1]

    def neighbourhood_passes(width: int, false_alarm: float) -> np.ndarray:
        along_x, along_y = (_inside_window(length, width) for length in energy.shape)
        count = np.multiply.outer(along_x, along_y)  # voxels of each neighbourhood inside the image
        total = width ** 2 * uniform_filter(energy, width, mode="constant")
        limit = np.zeros(width ** 2 + 1)  # by that number
        present = np.unique(np.multiply.outer(np.unique(along_x), np.unique(along_y)))
        limit[present] = variance * _chi2_upper_quantile(false_alarm, 2 * n_echoes * present)
        return total > limit[count]

    keep = neighbourhood_passes(5, NOISE_FALSE_ALARM)
    edge = keep & ~binary_erosion(keep, np.ones((3, 3), bool), border_value=1)
    own = energy > variance * _chi2_upper_quantile(EDGE_FALSE_ALARM, 2 * n_echoes)
    return keep & (~edge | own | neighbourhood_passes(3, EDGE_NEIGHBOURS_FALSE_ALARM))


def _inside_window(length: int, width: int) -> np.ndarray:
    """How many positions of the window of odd `width` centred on each of 0..length-1 lie inside that range."""
    position, radius = np.arange(length), width // 2
    return np.minimum(position, radius) + np.minimum(length - 1 - position, radius) + 1


def signal_mask(images: np.ndarray, threshold: float) -> np.ndarray:
    """Pixels whose echo energy sqrt(sum_k |s_k|^2) exceeds `threshold` times the largest one (images
    (nx, ny, n_echoes) of magnitudes near 1, so that the squares neither overflow nor underflow).

    The energy of all echoes, not the first echo's magnitude alone: at an echo time where water and fat
    are opposed in phase (1.2 ms at 3 T) tissue of about 50 % fat cancels almost completely (bone marrow of
    the synthetic slice falls to 1 % of the maximum), and a first-echo threshold would cut it out.
    """
    energy = _echo_energy(images)
    return energy > threshold * np.max(energy, initial=0.0)


def _kept_scale(images: np.ndarray, keep: np.ndarray) -> float:
    """`_power_of_two_scale` of the largest magnitude of the kept pixels of (nx, ny, n_echoes) images."""
    def largest(rows: slice) -> float:
        block = images[rows] if keep[rows].all() else np.where(keep[rows, :, None], images[rows], 0)
        return float(np.max(np.abs(block), initial=0.0))

    return _power_of_two_scale(max(largest(rows) for rows in _row_blocks(images.shape)))


def _fill_stacks(images: np.ndarray, keep: np.ndarray, settings: _Settings, scale: float, real: np.ndarray,
                 imag: np.ndarray, conjugate: bool) -> None:
    """Writes the scaled real and imaginary parts of the pixels of `keep` that hold signal into `real` and
    `imag` (nx, ny, n_echoes, echo-major), zeros elsewhere, which both methods treat as background (their own
    first-echo threshold is set to 0, so that the masks here alone decide); `imag` negated when `conjugate`."""
    # The kept pixels are scaled and split block by block, straight into the stacks (the input and the two
    # stacks are the only slice-sized arrays); the masks are then decided on the stacks' energies, and the
    # pixels without signal zeroed (and the imaginary parts negated) in one pass over each stack.
    for rows in _row_blocks(images.shape, _CACHED_BLOCK_BYTES):
        block = images[rows] * scale if keep[rows].all() else np.where(keep[rows, :, None], images[rows], 0) * scale
        real[rows], imag[rows] = block.real, block.imag
    energy = _stack_energy(real, imag)  # sum_k |scale s_k|^2 of the kept pixels
    magnitude = np.sqrt(energy)
    inside = magnitude > settings.mask_threshold * np.max(magnitude, initial=0.0)
    if settings.noise_test:  # no mask from the caller: every voxel is kept, the stacks hold images * scale
        inside &= noise_mask(images, noise_variance(images, scale, energy=energy), scale, energy=energy)
    _zero_outside(real, inside)
    _zero_outside(imag, inside, negate=conjugate)


#: The sign bit of a float64, as the int64 that holds it.
_SIGN_BIT = np.int64(-(2 ** 63))


def _zero_outside(stack: np.ndarray, inside: np.ndarray, negate: bool = False) -> None:
    """Sets the samples of a (nx, ny, n_echoes) float64 stack outside `inside` (nx, ny) to +0.0, and then
    flips the sign of every sample when `negate`, in place: the same bits as ``stack[~inside] = 0`` followed
    by ``np.negative(stack, out=stack)``. Done on the bit patterns (AND with all ones or all zeros per pixel,
    XOR with the sign bit) in one pass over each echo's plane, as (y, x) arrays whose rows lie in memory
    like the per-pixel pattern's. The boolean assignment and the negation took 4.5 times as long on the
    phantom slice, half of it air (the assignment gathers the outside pixels' indices first)."""
    bits = stack.view(np.int64).T  # (n_echoes, ny, nx), x contiguous
    if not inside.all():
        np.bitwise_and(bits, np.where(np.ascontiguousarray(inside.T), np.int64(-1), np.int64(0)), out=bits)
    if negate:
        np.bitwise_xor(bits, _SIGN_BIT, out=bits)


def _hands_conjugate(acquisition: Acquisition, settings: _Settings) -> bool:
    """Whether the library is handed the conjugate of the images. The table-driven method conjugates whatever
    it reads; data used as given are handed to it conjugated, so that it fits them in the model's frame (its
    precession flag is not read). The regularised method takes the sense as a flag."""
    return settings.method == "lut" and acquisition.precession_clockwise


def _image_record(acquisition: Acquisition, settings: _Settings, real: np.ndarray, imag: np.ndarray):
    """The image record of stacks filled by `_fill_stacks` (conjugated where `_hands_conjugate` says)."""
    if settings.method == "lut":
        return _lib.image_record(acquisition.te_s, acquisition.field_strength_t, 1.0, real, imag)
    return _lib.image_record(acquisition.te_s, acquisition.field_strength_t,
                             1.0 if acquisition.precession_clockwise else -1.0, real, imag)


def _maps(planes: dict, scale: float, acquisition: Acquisition) -> dict:
    # Both methods worked on the conjugate of data not used as given: back to the images' frame.
    conjugate = not acquisition.precession_clockwise
    return {"water": _amplitude(planes["wat_r"], planes["wat_i"], scale, conjugate),
            "fat": _amplitude(planes["fat_r"], planes["fat_i"], scale, conjugate),
            "r2star": planes["r2starmap"], "fieldmap": planes["fm"], "mask": planes["mask"] > 0.5}


def _amplitude(real: np.ndarray, imag: np.ndarray, scale: float, conjugate: bool) -> np.ndarray:
    """(real + i imag) / scale, conjugated when asked, each part divided on its own (a complex division
    by scale + 0i would turn an infinite part into a NaN in the other, and could flip the sign of a zero),
    straight into a complex result laid out like the planes (Fortran order, as the other maps)."""
    result = np.empty(real.shape, dtype=np.complex128, order="F")
    np.divide(real, scale, out=result.real)
    np.divide(imag, -scale if conjugate else scale, out=result.imag)
    return result


def _with_threads(settings: _Settings, threads: int) -> _lib.RegularizedParams:
    """The regularised method's settings record for a call on `threads` threads."""
    record = _lib.RegularizedParams.from_buffer_copy(settings.regularized)
    record.threads = threads
    return record


def _separate_slice(images: np.ndarray, keep: np.ndarray, acquisition: Acquisition, spectrum: FatSpectrum,
                    settings: _Settings, threads: int = 1) -> dict:
    """Maps of one slice from images (nx, ny, n_echoes) complex, computed on `threads` threads; only pixels
    of `keep` (nx, ny) bool that hold signal are reconstructed."""
    scale = _kept_scale(images, keep)
    nx, ny, n_echoes = images.shape
    real, imag = np.empty((nx, ny, n_echoes), order="F"), np.empty((nx, ny, n_echoes), order="F")
    _fill_stacks(images, keep, settings, scale, real, imag, _hands_conjugate(acquisition, settings))
    out_record, planes = _lib.whole_image_outputs(nx, ny)
    image_record, algo = _image_record(acquisition, settings, real, imag), settings.algo_record(spectrum)
    if settings.method == "lut":
        _lib.call("orvex_separate_lut", image_record, algo, out_record, threads)
    else:
        _lib.call("orvex_separate_regularized", image_record, algo, _with_threads(settings, threads), out_record)
    return _maps(planes, scale, acquisition)


def _separate_volume(slices: list, keep: np.ndarray, acquisition: Acquisition, spectrum: FatSpectrum,
                     settings: _Settings, voxel_size_mm, threads: int) -> dict:
    """Maps (nx, ny, nz) of the regularised method labelling all slices together (coil-combined slices
    (nx, ny, n_echoes), `keep` (nx, ny, nz)), one call on `threads` threads; the masks are made slice by
    slice as in `_separate_slice`, slices side by side on the same threads."""
    scale = min(_kept_scale(images, keep[:, :, z]) for z, images in enumerate(slices))
    nx, ny, n_echoes = slices[0].shape
    nz = len(slices)
    real, imag = np.empty((nx, ny, nz, n_echoes), order="F"), np.empty((nx, ny, nz, n_echoes), order="F")

    def fill(z: int) -> None:  # each slice writes its own part of the stacks
        _fill_stacks(slices[z], keep[:, :, z], settings, scale, real[:, :, z], imag[:, :, z],
                     _hands_conjugate(acquisition, settings))

    with ThreadPoolExecutor(max_workers=max(1, min(threads, nz)), thread_name_prefix="orvex-prepare") as pool:
        list(pool.map(fill, range(nz)))
    volume = _lib.VolumeParams(nz=nz)
    volume.voxel_size_mm[:] = [float(size) for size in voxel_size_mm]
    out_record, planes = _lib.whole_image_outputs(nx, ny, nz)
    _lib.call("orvex_separate_regularized_volume", _image_record(acquisition, settings, real, imag),
              settings.algo_record(spectrum), _with_threads(settings, threads), volume, out_record)
    return _maps(planes, scale, acquisition)


def separate(images, acquisition, field_strength_t=None, *, method: str = DEFAULT_METHOD, fat=None,
             mask=None, coil_axis=None,
             r2star_range_per_s=DEFAULT_R2STAR_RANGE_PER_S, r2star_steps: int = DEFAULT_R2STAR_STEPS,
             mask_threshold: float = DEFAULT_MASK_THRESHOLD,
             fieldmap_range_hz=None, fieldmap_steps=None, mu=None, downsample_factor=None,
             smoothness_weight=None, fieldmap_samples=None, max_candidates=None, max_sweeps=None,
             labelling=None, voxel_size_mm=None, workers=None, progress: bool = True) -> WaterFatResult:
    """Separate water and fat in a slice or a volume from the echo images alone (no starting maps).

    Parameters
    ----------
    images : array_like, complex
        Echo images with the echoes on the last axis: (nx, ny, n_echoes) for a slice, (nx, ny, nz,
        n_echoes) for a volume, with a coil axis where `coil_axis` says (see `orvex.volumes`). At least
        3 echoes with distinct echo times; all values finite.
    acquisition : Acquisition or sequence of float
        The acquisition, or the echo times in seconds (then `field_strength_t` is needed and the sense of
        precession is decided from the data, as with ``precession_clockwise="auto"``: see
        `orvex.precession`).
    field_strength_t : float, optional
        Main field in tesla, only with echo times as `acquisition`.
    method : {"regularized", "lut"}, default "regularized"
        The reconstruction (module description). Default "regularized": it leaves no swapped region on the
        synthetic slices and the hard cases of `orvex.hard_cases`, where the table-driven method swaps
        (measurements in docs/accuracy.md, "Whole-image method").
    fat : FatSpectrum or str, optional
        Fat spectrum or preset name (ppm, relative amplitudes). Default the six-peak spectrum: the
        methylene peak alone leaves the other peaks' signal as a PDFF bias.
    mask : array_like of bool, shape of the maps, optional
        Pixels that may be reconstructed (the others are treated as background). Default: the pixels that
        hold signal above the noise of their slice (`noise_mask`, the noise level estimated from the
        background): every tissue pixel is kept, because a pixel left out is a wrong answer, and air away
        from the body is not reconstructed (docs/accuracy.md). A given mask replaces that rule.
    coil_axis : int, optional
        The axis of `images` that holds receive coils; they are combined first (`orvex.coils`).
    r2star_range_per_s : (float, float), default (0, 500)
        R2* grid limits in 1/s, 0 <= min < max. 500 1/s: with echoes up to about 6 ms faster decay leaves
        no measurable signal (about 13 mg Fe/g of liver iron at 1.5 T); raise it for heavy iron overload
        measured with short echoes. The regularised method refines R2* between grid values, the
        table-driven method keeps grid values (smoothed).
    r2star_steps : int, default 21
        Number of R2* grid values, >= 1 (25 1/s apart on the default range): more values do not change the
        maps, fewer coarsen the table-driven method's R2* (docs/accuracy.md, "Defaults of separate").
    mask_threshold : float, default 0
        Also leave out pixels whose echo energy sqrt(sum_k |s_k|^2) is below this fraction of the largest
        one in the slice, 0 <= threshold < 1 (`signal_mask`). 0: the mask alone decides; dark tissue lies
        below 0.02 of the largest energy on real data (docs/accuracy.md).
    fieldmap_range_hz : (float, float), optional, "lut" only
        Field-map grid limits in Hz relative to the centre that the method finds in the data. Default
        (-P/2, P/2) with P = 1 / (smallest echo spacing): one aliasing period holds every field value
        modulo P, a wider grid would only repeat values.
    fieldmap_steps : int, optional, "lut" only
        Number of field-map grid values, >= 1. Default 101, a step of P/100 (10 Hz at 3 T with 1 ms
        spacing): fewer values raise the field-map error and the swaps, more cost time for a fraction of
        a hertz (docs/accuracy.md).
    mu : float, optional, "lut" only
        Weight of the spatial coupling of the field map, >= 0 (dimensionless). Default 10: the smallest
        weight without swaps at 3 T and SNR 10, below the weights that pull the map across real field
        gradients (docs/accuracy.md). At 1.5 T with 3 echoes no weight stops this method's swaps: use the
        regularised method there.
    downsample_factor : int, optional, "lut" only
        Block size of the search level, >= 1 pixels. Default 1 (full resolution): 2 is about 3 times
        faster but triples the field-map error (docs/accuracy.md); choose 2 for speed on large matrices.
    smoothness_weight : float, optional, "regularized" only
        Weight of the periodic field-map prior against the data, >= 0 (dimensionless). Default the
        library's 0.1: between region swaps at low SNR (below about 0.01) and cuts of field jumps drifting
        into tissue (above about 0.1) (docs/swapfree.md).
    fieldmap_samples : int, optional, "regularized" only
        Field-map samples per aliasing period, 0 to 65536; default the library's 0 = automatic: 16 per
        1/(last TE - first TE), the width of a residual minimum, and at least 64.
    max_candidates : int, optional, "regularized" only
        Residual minima kept per pixel and per 1/dTE, 1 to 8; default the library's 3: a pixel has two
        (a water- and a fat-dominant one) and rarely a third.
    max_sweeps : int, optional, "regularized" only
        Cap on the optimiser's sweeps, >= 1; default the library's 200: it usually stops after 10 to 30
        sweeps, once 7 in a row bring no improvement (docs/swapfree.md).
    labelling : {"3d", "2d"}, optional, "regularized" only
        "3d": the field-map candidates of all slices of a volume are chosen together, with links between
        neighbouring slices; "2d": slice by slice. Default "3d" for a volume: it connects an organ that a
        dark band isolates within its slice to the slices around it (docs/swapfree.md).
    voxel_size_mm : (float, float, float), optional
        Spacing of the voxel centres along x, y and z in mm (along z the slice spacing, gap included), e.g.
        `Dataset.voxel_size_mm`; weights the links of 3-D labelling by (smallest spacing / spacing)^2.
        Default (1, 1, 1): equal links when the geometry is unknown.
    workers : int, optional
        Threads in total (>= 1), shared between slices of a volume and threads inside each slice's
        reconstruction, so that a single slice uses them all too; default the CPUs this process may use
        (its affinity mask, capped by a cgroup CPU quota). 3-D labelling is one library call on all of
        them. Results do not depend on it, bit for bit.
    progress : bool, default True
        Show a progress bar (standard error) over the slices of a volume: a volume takes seconds to minutes.

    Returns
    -------
    WaterFatResult
        water, fat (complex, in the frame of `images`), r2star (1/s), fieldmap (Hz), pdff (percent), mask
        (the reconstructed pixels; all maps are 0 elsewhere), each of the maps' shape; no fitted signal.
        Also pdff_sd, r2star_sd, fieldmap_sd (`orvex.uncertainty`), swap_risk (`orvex.swap_risk`), NaN
        outside the mask, the sense of precession used with its evidence (`precession`,
        `precession_clockwise`), and for ``acquisition.readout == "bipolar"`` the polarity phase estimated
        and removed before the separation (`bipolar`, `orvex.bipolar.BipolarCorrection`).

    Raises
    ------
    TypeError, ValueError
        An argument has the wrong type, shape or value; the message names it.
    MemoryError, RuntimeError
        The library failed; the message is its own.

    Notes
    -----
    Neither method prints (the package calls the library's silent entry points). Input arrays are never
    modified. With a monopolar readout (the default) the data are checked for the alternating echo phase
    of a bipolar readout (3 or more equally spaced echoes), and a warning on the ``orvex`` logger names
    ``readout="bipolar"`` when they show it (`orvex.bipolar`). ``readout="bipolar"`` needs 3 or more
    equally spaced echoes (`ValueError` otherwise).

    Examples
    --------
    >>> from orvex import phantom
    >>> data = phantom.make_slice((64, 64), snr=30)
    >>> result = separate(data.images, data.acquisition)
    >>> result.pdff.shape
    (64, 64)
    """
    volume = volumes.echo_volume(images, coil_axis)
    acquisition = acquisition_of_images(acquisition, field_strength_t, volume.n_echoes)
    spectrum = as_fat_spectrum(fat)
    settings = _settings(method, acquisition, dict(
        r2star_range_per_s=r2star_range_per_s, r2star_steps=r2star_steps, mask_threshold=mask_threshold,
        fieldmap_range_hz=fieldmap_range_hz, fieldmap_steps=fieldmap_steps, mu=mu,
        downsample_factor=downsample_factor, smoothness_weight=smoothness_weight,
        fieldmap_samples=fieldmap_samples, max_candidates=max_candidates, max_sweeps=max_sweeps))
    settings = dataclasses.replace(settings, noise_test=mask is None)
    keep = volumes.mask_stack(mask, volume.map_shape)
    labelling = _labelling(labelling, settings.method, volume.is_volume)
    spacing = _voxel_size(voxel_size_mm)
    acquisition, sense, correction = bipolar.resolve(volume, acquisition, spectrum)

    def combined(z: int) -> np.ndarray:
        images = coils.combine_slice(volume.data[:, :, z])
        return images if correction is None else correction.apply(images)

    def process(z: int, share: volumes.ThreadShare) -> dict:
        with share.threads() as threads:
            images = combined(z)
            maps = _separate_slice(images, keep[:, :, z], acquisition, spectrum, settings, threads)
        with share.threads() as threads:
            return {**maps, **quality.slice_maps(images, maps, acquisition, spectrum, threads=threads)}

    if labelling == "3d":
        slices = [combined(z) for z in range(volume.n_slices)]
        threads = volumes.worker_count(workers)
        maps = _separate_volume(slices, keep, acquisition, spectrum, settings, spacing, threads)
        maps.update(quality.volume_maps(slices, maps, acquisition, spectrum, workers=threads))
    else:
        maps = volumes.stack_maps(volumes.run_slices(process, volume.n_slices, workers, progress,
                                                     f"separate ({settings.method})"), volume.is_volume)
    return WaterFatResult(water=maps["water"], fat=maps["fat"], r2star=maps["r2star"],
                          fieldmap=maps["fieldmap"], pdff=pdff_percent(maps["water"], maps["fat"]),
                          mask=maps["mask"], precession=sense, bipolar=correction,
                          **{name: maps[name] for name in quality.MAP_NAMES})
