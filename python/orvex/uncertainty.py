"""Per-voxel standard deviations of PDFF, R2* and field map: the Cramer-Rao bound at the estimate.

With complex white Gaussian noise of standard deviation sigma in each of the real and imaginary parts, the
Fisher information of the signal model S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k) in the six real
parameters theta = (Re W, Im W, Re F, Im F, R2*, fm) is

    I = Re(D^H D) / sigma^2,   D_kj = dS_k / dtheta_j:
    dS/dRe W = E_k,  dS/dIm W = i E_k,  dS/dRe F = c_k E_k,  dS/dIm F = i c_k E_k,
    dS/dR2* = -t_k S_k,  dS/dfm = i 2 pi t_k S_k,     E_k = exp(-R2* t_k) exp(i 2 pi fm t_k),

and the covariance of an efficient estimator is I^-1. The sd of R2* (1/s) and of the field map (Hz) are
the square roots of its diagonal; the PDFF (percent) is a function of the amplitudes, and its variance is
g^T C g with g the gradient of the magnitude-discrimination fat fraction (`orvex.result.pdff_percent`)
and C the amplitudes' block of I^-1 (the delta method). The bound is evaluated at the estimated
parameters, so that it needs no truth.

The noise sigma is estimated from the data of each slice:
- with 4 or more echoes, from the residuals of the fitted model: the residual energy of a voxel is sigma^2
  times a chi-square variable with 2 n_echoes - 6 degrees of freedom (six real parameters fitted); the
  median over the reconstructed voxels divided by that distribution's median gives sigma^2. The median
  keeps voxels whose model does not fit (swaps, flow, edges) from inflating it;
- with 3 echoes the six parameters fit the six real data exactly and leave no residual, so sigma comes from
  the background instead: the dark voxels outside the mask (below a tenth of the largest echo energy, so
  that tissue outside a mask given by the user stays out) hold noise only, |s|^2 / sigma^2 is chi-square
  with 2 degrees of freedom (median 2 ln 2). Exact zeros (zero-filled background) are left out;
- with 3 echoes and fewer than 50 background voxels (a mask that keeps the whole slice), from the
  differences of the magnitudes of neighbouring voxels inside the mask, over the voxels well above the
  noise (median absolute deviation; within 10 % of the truth on the hard synthetic cases, edges of the
  anatomy raise it a little).
Where none is available the maps are NaN. Outside the mask every sd is NaN (nothing was estimated).

All arithmetic is vectorised numpy over the voxels of a slice (a batched 6 x 6 inverse).
"""

from __future__ import annotations

import math

import numpy as np

from . import model

N_PARAMETERS = 6  # Re W, Im W, Re F, Im F, R2*, fm
_DARK_SHARE = 0.1  # background voxels: outside the mask with less than this share of the largest energy
_MIN_BACKGROUND_VOXELS = 50


def _chi_square_median(degrees: int) -> float:
    """Median of a chi-square distribution (Wilson-Hilferty approximation, within 0.5 % from 2 degrees)."""
    return degrees * (1.0 - 2.0 / (9.0 * degrees)) ** 3


def noise_sigma(images: np.ndarray, fitted_signal: np.ndarray, mask: np.ndarray) -> tuple:
    """(sigma, source): the noise sd per real and imaginary part of a slice, and how it was found
    ("residual" or "background"; sigma NaN and source "none" when neither is possible).

    images, fitted_signal (nx, ny, n_echoes) complex in one frame; mask (nx, ny) bool, the fitted voxels."""
    degrees = 2 * images.shape[-1] - N_PARAMETERS
    if degrees > 0 and np.any(mask):
        residual = np.sum(np.abs(images[mask] - fitted_signal[mask]) ** 2, axis=-1)
        return math.sqrt(float(np.median(residual)) / _chi_square_median(degrees)), "residual"
    energy = np.sum(np.abs(images) ** 2, axis=-1)
    dark = ~mask & (energy > 0) & (energy < _DARK_SHARE * np.max(energy, initial=0.0))
    if np.count_nonzero(dark) >= _MIN_BACKGROUND_VOXELS:
        background = np.abs(images[dark]) ** 2
        return math.sqrt(float(np.median(background)) / (2.0 * math.log(2.0))), "background"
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
    if differences.size < _MIN_BACKGROUND_VOXELS:
        return math.nan
    deviation = np.median(np.abs(differences - np.median(differences)))
    return float(deviation) / (0.6745 * math.sqrt(2.0))


def _pdff_gradient(water: np.ndarray, fat: np.ndarray) -> np.ndarray:
    """Gradient (n, 4) of `pdff_percent` in (Re W, Im W, Re F, Im F)."""
    total = water + fat
    fat_dominant = np.abs(fat) > np.abs(water)
    # fat-dominant: 100 |F| / |W + F|; water-dominant: 100 - 100 |W| / |W + F|
    own = np.where(fat_dominant, fat, water)
    sign = np.where(fat_dominant, 100.0, -100.0)
    own_abs, total_abs = np.abs(own), np.abs(total)
    with np.errstate(divide="ignore", invalid="ignore"):
        d_own = np.stack([own.real, own.imag], axis=-1) / own_abs[:, None]
        d_total = np.stack([total.real, total.imag], axis=-1) / total_abs[:, None]
        ratio_by_total = (own_abs / total_abs ** 2)[:, None]
        common = -ratio_by_total * d_total  # derivative of the ratio through |W + F|, same for W and F
        d_own_term = d_own / total_abs[:, None]
    d_water = common + np.where(fat_dominant[:, None], 0.0, d_own_term)
    d_fat = common + np.where(fat_dominant[:, None], d_own_term, 0.0)
    return sign[:, None] * np.concatenate([d_water, d_fat], axis=-1)


def cramer_rao_sd(water, fat, r2star, fieldmap, sigma: float, acquisition, fat_spectrum) -> dict:
    """The sd maps of voxels (any shape, amplitudes in the model's frame): pdff_sd (percent points),
    r2star_sd (1/s) and fieldmap_sd (Hz); NaN where the information matrix is singular."""
    water, fat, r2star, fieldmap = (np.asarray(a).ravel() for a in (water, fat, r2star, fieldmap))
    shape = np.shape(r2star)
    te = np.asarray(acquisition.te_s)
    c = model.fat_basis(acquisition, fat_spectrum)
    decay = np.exp(-r2star[:, None] * te) * np.exp(2j * np.pi * fieldmap[:, None] * te)  # (n, n_echoes)
    signal = (water[:, None] + fat[:, None] * c) * decay
    derivatives = np.stack([decay, 1j * decay, c * decay, 1j * c * decay, -te * signal,
                            2j * np.pi * te * signal], axis=-1)  # (n, n_echoes, 6)
    # Re(D^H D) = Dr^T Dr with the real and imaginary parts stacked as rows: one real batched product
    stacked = np.concatenate([derivatives.real, derivatives.imag], axis=1)  # (n, 2 n_echoes, 6)
    information = np.matmul(stacked.transpose(0, 2, 1), stacked) / sigma ** 2
    # Inverted as a correlation matrix (unit diagonal), whose determinant says how close to singular it is
    # whatever the parameters' units: below 1e-14 the bound is meaningless (no signal, or lost parameters).
    covariance = np.full_like(information, np.nan)
    diagonal = np.einsum("nii->ni", information)
    regular = np.isfinite(information).all(axis=(1, 2)) & (diagonal > 0).all(axis=1)
    scale = np.sqrt(diagonal[regular])
    outer = scale[:, :, None] * scale[:, None, :]
    correlation = information[regular] / outer
    invertible = np.linalg.det(correlation) > 1e-14
    inverse = np.full_like(correlation, np.nan)
    inverse[invertible] = np.linalg.inv(correlation[invertible]) / outer[invertible]
    covariance[regular] = inverse
    gradient = _pdff_gradient(water, fat)
    pdff_variance = np.einsum("ni,nij,nj->n", gradient, covariance[:, :4, :4], gradient)
    with np.errstate(invalid="ignore"):
        return {"pdff_sd": np.sqrt(pdff_variance).reshape(shape),
                "r2star_sd": np.sqrt(covariance[:, 4, 4]).reshape(shape),
                "fieldmap_sd": np.sqrt(covariance[:, 5, 5]).reshape(shape)}
