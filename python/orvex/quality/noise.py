"""The one estimate of the noise level: from the image's background, or from the residuals of a fit.

Background. For noise alone the echo energy E = sum_k |s_k|^2 of a voxel over n echoes is sigma^2 times a
chi-squared variable with 2n degrees of freedom (sigma the sd of each real and imaginary part). `noise_variance`
finds the cluster of voxels whose energies spread like that and whose neighbours are uncorrelated (tissue is
spatially correlated, noise is not): the whole-image methods' mask (`orvex.methods.masking`) tests the
voxels beside the body against it, and the uncertainty maps use it where a fit leaves no residual (3 echoes).

Residuals. Where the model leaves m - p >= 2 degrees of freedom (m real data, p parameters), the residual
energy of a voxel is sigma^2 times a chi-squared variable with m - p degrees of freedom: the median over the
reconstructed voxels divided by that distribution's median gives sigma^2, and the median keeps voxels whose
model does not fit (swaps, flow, edges) from inflating it (`noise_sigma`).

Neither available (3 echoes, no background: a slice filled with tissue): the differences of the magnitudes of
neighbouring voxels inside the mask, over the voxels well above the noise (median absolute deviation).

Energies are summed block by block (`orvex.core.blocks`) on images scaled by a power of two
(`power_of_two_scale`), exact in floating point, so that squares neither overflow nor underflow.
"""

from __future__ import annotations

import math
import sys
from typing import Optional

import numpy as np

from ..core.blocks import sample_blocks

# The background cluster: energies up to this quantile of the noise distribution, at least this many voxels,
# and neighbours uncorrelated (|correlation| below the limit; tissue is correlated, noise is not).
_CLUSTER_QUANTILE = 0.999
_MIN_BACKGROUND_VOXELS = 32
_MAX_BACKGROUND_CORRELATION = 0.6


# The fewest voxels for the neighbour-difference estimate.
_MIN_DIFFERENCE_VOXELS = 50


def power_of_two_scale(largest: float) -> float:
    """2^-e such that `largest` (the largest magnitude of the images) times it lies in (0.5, 1]; 1 for 0.

    The table-driven method's confidence weights are 1 / (residual + 1e-9), a constant in the units of
    signal energy, so its coupling would depend on the scanner's arbitrary intensity scale; and the echo
    energy of the masks would overflow or underflow for extreme intensities. Scaling by a power of two
    is exact in floating point, so the data lose nothing and the amplitudes scale back exactly. For subnormal
    images the scale stops at 2^1023, the largest power of two a double holds (2^1073 would overflow).
    """
    if largest == 0.0:
        return 1.0
    return math.ldexp(1.0, min(-math.frexp(largest)[1], sys.float_info.max_exp - 1))


def images_scale(images: np.ndarray, keep: Optional[np.ndarray] = None) -> float:
    """`power_of_two_scale` of the largest magnitude of (nx, ny, n_echoes) images, over the pixels of `keep`
    (nx, ny) bool when given."""
    def largest(rows: slice) -> float:
        block = images[rows] if keep is None or keep[rows].all() else np.where(keep[rows, :, None], images[rows], 0)
        return float(np.max(np.abs(block), initial=0.0))

    return power_of_two_scale(max((largest(rows) for rows in sample_blocks(images.shape)), default=0.0))


def scaled_energy(images: np.ndarray, scale: float) -> np.ndarray:
    """sum_k |scale s_k|^2 of (nx, ny, n_echoes) images, block by block (no temporaries of the slice's
    size); `scale` a power of two that keeps the squares in range (`power_of_two_scale`)."""
    def energy(rows: slice) -> np.ndarray:
        block = np.ascontiguousarray(images[rows]) * scale
        return np.sum(block.real ** 2 + block.imag ** 2, axis=-1)

    return np.concatenate([energy(rows) for rows in sample_blocks(images.shape)])


def chi2_quantile(q, dof):
    """The q quantile of the chi-squared distribution with dof degrees of freedom. Written with
    scipy.special, as scipy.stats computes it (the same values), because importing scipy.stats takes about
    a second and the first separation of a session would pay it."""
    from scipy.special import gammaincinv
    return 2 * gammaincinv(np.asarray(dof) / 2, q)


def chi2_upper_quantile(p, dof):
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
    energy = scaled_energy(images, scale) if energy is None else energy
    median_ratio, clip_ratio = chi2_quantile(0.5, dof), chi2_quantile(_CLUSTER_QUANTILE, dof)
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
    for rows in sample_blocks(pairs.shape + images.shape[-1:]):
        left = images[rows.start + 1:rows.stop + 1][pairs[rows]] * scale
        right = images[rows][pairs[rows]] * scale
        product += np.sum(left * right.conj())
        left_energy += np.sum(np.abs(left) ** 2)
        right_energy += np.sum(np.abs(right) ** 2)
    norm = np.sqrt(left_energy * right_energy)
    return bool(norm > 0 and np.abs(product) < _MAX_BACKGROUND_CORRELATION * norm)




# The residual gives the noise from this many degrees of freedom on: the chi-square median's approximation
# holds to 0.5 % there (3.4 % at one degree), and one degree (the common-phase fit of 3 echoes) would also
# count the relative phase of real species that the model leaves out as noise.
_MIN_RESIDUAL_DEGREES = 2


def _chi_square_median(degrees: int) -> float:
    """Median of a chi-square distribution (Wilson-Hilferty approximation, within 0.5 % from 2 degrees)."""
    return degrees * (1.0 - 2.0 / (9.0 * degrees)) ** 3


def noise_sigma(images: np.ndarray, mask: np.ndarray, residual_energies: np.ndarray, residual_degrees: int) -> tuple:
    """(sigma, source): the noise sd per real and imaginary part of a slice, and how it was found
    ("residual", "background" or "neighbour differences"; sigma NaN and source "none" when none is possible).

    images (nx, ny, n_echoes) complex; mask (nx, ny) bool, the fitted voxels; residual_energies (n,) of the
    voxels of the mask (`orvex.quality.uncertainty.residual_energy`); residual_degrees the degrees of freedom
    m - p that the fit left each voxel (`BoundModel.residual_degrees`)."""
    if residual_degrees >= _MIN_RESIDUAL_DEGREES and np.size(residual_energies) > 0:
        return math.sqrt(float(np.median(residual_energies)) / _chi_square_median(residual_degrees)), "residual"
    scale = images_scale(images)
    variance = noise_variance(images, scale)
    if variance > 0.0:
        return math.sqrt(variance) / scale, "background"
    sigma = _magnitude_difference_sigma(np.abs(images), mask)
    if np.isfinite(sigma):
        # again over the voxels well above that noise, where the magnitude's noise is normal (not Rician)
        sigma = _magnitude_difference_sigma(np.abs(images), mask & (np.min(np.abs(images), axis=-1) > 5 * sigma))
    return (sigma, "neighbour differences") if np.isfinite(sigma) and sigma > 0 else (math.nan, "none")


def _magnitude_difference_sigma(magnitudes: np.ndarray, mask: np.ndarray) -> float:
    """Noise sd from the differences of the magnitudes of neighbours (along x and y, every echo) inside the
    mask: 2 sigma^2 of variance where the anatomy is smooth (the magnitude does not see the field map's
    phase ramps); their median absolute deviation, 0.6745 of a normal variable's sd, ignores the edges."""
    parts = [np.diff(magnitudes, axis=axis)[(mask[1:] & mask[:-1]) if axis == 0 else (mask[:, 1:] & mask[:, :-1])]
             for axis in (0, 1) if magnitudes.shape[axis] > 1]
    differences = np.concatenate([part.ravel() for part in parts]) if parts else np.zeros(0)
    if differences.size < _MIN_DIFFERENCE_VOXELS:
        return math.nan
    deviation = np.median(np.abs(differences - np.median(differences)))
    return float(deviation) / (0.6745 * math.sqrt(2.0))


