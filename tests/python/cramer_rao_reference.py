"""The Cramer-Rao standard deviations in numpy, voxel by voxel in batched arrays: the oracle that the
library's `orvex_cramer_rao_sd` (called by `orvex.quality.uncertainty.cramer_rao_sd`) is compared with. Written
independently of the C++ loop (batched complex derivatives, numpy's LU inverse), with the same rules: the
information matrix inverted as a correlation matrix, singular at a determinant of 1e-14 or less."""

from __future__ import annotations

import numpy as np

from orvex.core import model as signal_model
from orvex.quality.uncertainty import BOUND_MODELS, BoundModel

BLOCK_VOXELS = 4096


def view_derivatives(bound: BoundModel, signal: np.ndarray, derivatives: np.ndarray) -> np.ndarray:
    """J (n, m, p) from the complex derivatives (n, n_echoes, p) of the echoes (n, n_echoes)."""
    split = signal.shape[-1] if bound.magnitude_echoes is None else bound.magnitude_echoes
    leading = signal[:, :split, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        magnitude = np.real(np.conj(leading) * derivatives[:, :split]) / np.abs(leading)
    later = derivatives[:, split:]
    return np.concatenate([magnitude, later.real, later.imag], axis=1)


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


def _complex_derivatives(bound: BoundModel, water, fat, r2star, fieldmap, te, c) -> tuple:
    """The echoes S (n, n_echoes) and their complex derivatives (n, n_echoes, p) in the parameters of
    `bound`, with the columns of the amplitudes (for the PDFF) and of R2* and the field map (None when not
    fitted)."""
    decay = np.exp(-r2star[:, None] * te) * np.exp(2j * np.pi * fieldmap[:, None] * te)  # (n, n_echoes)
    signal = (water[:, None] + fat[:, None] * c) * decay
    r2star_column, fieldmap_column = -te * signal, 2j * np.pi * te * signal
    if bound.complex_amplitudes:
        columns = [decay, 1j * decay, c * decay, 1j * c * decay, r2star_column, fieldmap_column]
        return signal, np.stack(columns, axis=-1), (0, 1, 2, 3), 4, 5
    # real amplitudes on the phase of W + F (any common phase: a sign of W and F goes with it)
    phase = np.exp(1j * np.angle(water + fat))[:, None]
    columns = [phase * decay, phase * c * decay]
    if not bound.fieldmap_fitted:
        return signal, np.stack(columns + [r2star_column], axis=-1), (0, 1), 2, None
    columns += [1j * signal, r2star_column, fieldmap_column]
    return signal, np.stack(columns, axis=-1), (0, 1), 3, 4


def _pdff_gradient_in(bound: BoundModel, water: np.ndarray, fat: np.ndarray) -> np.ndarray:
    """Gradient of `pdff_percent` in the amplitude parameters of `bound`: (n, 4) for complex amplitudes,
    (n, 2) in the real W and F otherwise (the fat fraction does not depend on the common phase)."""
    if bound.complex_amplitudes:
        return _pdff_gradient(water, fat)
    phase = np.exp(-1j * np.angle(water + fat))
    return _pdff_gradient((water * phase).real.astype(complex), (fat * phase).real.astype(complex))[:, [0, 2]]


def _inverse(information: np.ndarray) -> np.ndarray:
    """Batched inverse of symmetric information matrices, NaN where one is singular. Inverted as a
    correlation matrix (unit diagonal), whose determinant says how close to singular it is whatever the
    parameters' units: below 1e-14 the bound is meaningless (no signal, or lost parameters)."""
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
    return covariance


def cramer_rao_sd(water, fat, r2star, fieldmap, sigma: float, acquisition, fat_spectrum,
                  model: str = "complex") -> dict:
    """The sd maps of voxels (any shape, amplitudes in the model's frame) as `orvex.quality.uncertainty.cramer_rao_sd`."""
    bound = BOUND_MODELS[model]
    shape = np.shape(r2star)
    water, fat, r2star, fieldmap = (np.asarray(a).ravel() for a in (water, fat, r2star, fieldmap))
    te = np.asarray(acquisition.te_s)
    c = signal_model.fat_basis(acquisition, fat_spectrum)
    out = {name: np.full(r2star.size, np.nan) for name in ("pdff_sd", "r2star_sd", "fieldmap_sd")}
    for start in range(0, r2star.size, BLOCK_VOXELS):
        block = slice(start, start + BLOCK_VOXELS)
        signal, derivatives, amplitudes, r2star_column, fieldmap_column = _complex_derivatives(
            bound, water[block], fat[block], r2star[block], fieldmap[block], te, c)
        jacobian = view_derivatives(bound, signal, derivatives)  # (n, m, p)
        covariance = _inverse(np.matmul(jacobian.transpose(0, 2, 1), jacobian) / sigma ** 2)
        gradient = _pdff_gradient_in(bound, water[block], fat[block])
        amplitude_covariance = covariance[:, amplitudes][:, :, amplitudes]
        with np.errstate(invalid="ignore"):
            out["pdff_sd"][block] = np.sqrt(np.einsum("ni,nij,nj->n", gradient, amplitude_covariance, gradient))
            out["r2star_sd"][block] = np.sqrt(covariance[:, r2star_column, r2star_column])
            if fieldmap_column is not None:
                out["fieldmap_sd"][block] = np.sqrt(covariance[:, fieldmap_column, fieldmap_column])
    return {name: values.reshape(shape) for name, values in out.items()}
