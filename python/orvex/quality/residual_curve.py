"""The variable-projection residual of single voxels over field map and R2*, in numpy.

For a voxel's echoes s_k (echo times t_k, s) and trial values of the field map f (Hz) and R2* r (1/s), the
water and fat amplitudes that fit best are linear, so they are solved exactly and only the residual is left:

    b1_k = exp(-r t_k) exp(i 2 pi f t_k),   b2_k = c_k b1_k,   p = B^H s,   G = B^H B,
    R(f, r) = ||s||^2 - p^H G^-1 p,          (W, F) = G^-1 p,

with the fat basis c_k of `orvex.model`. G does not depend on f (|exp(i 2 pi f t)| = 1), so over a grid of
field values the projections p of many voxels are two matrix products. R is in the squared units of the
images (sum over real and imaginary parts of all echoes).

The precession-sense detector uses these curves: it compares the best residual of the data as given with
that of their conjugate. Signals are in the model's frame (clockwise; conjugate them first
otherwise). Voxels are processed in blocks, so the working memory is a few MiB whatever the slice size.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ..core import model
from ..core.blocks import row_blocks
from ..core.constants import TWO_PI

_BLOCK_VOXELS = 2048
# R2* range searched for the best residual; the regularised method's default range (1/s).
R2STAR_GRID_PER_S = np.linspace(0.0, 500.0, 21)


@dataclass(frozen=True)
class Basis:
    """Echo times (s) and fat basis c_k of an acquisition and spectrum."""

    te_s: np.ndarray
    fat: np.ndarray

    @classmethod
    def of(cls, acquisition, fat_spectrum) -> "Basis":
        return cls(np.asarray(acquisition.te_s, dtype=np.float64), model.fat_basis(acquisition, fat_spectrum))

    def gram(self, r2star: np.ndarray) -> tuple:
        """(G11, G12, G22, det) of the basis at R2* values of any shape."""
        decay2 = np.exp(-2.0 * np.asarray(r2star)[..., None] * self.te_s)
        g11 = decay2.sum(axis=-1)
        g12 = decay2 @ self.fat
        g22 = decay2 @ np.abs(self.fat) ** 2
        return g11, g12, g22, g11 * g22 - np.abs(g12) ** 2


def _projected_energy(p1, p2, g11, g12, g22, det) -> np.ndarray:
    return (g22 * np.abs(p1) ** 2 + g11 * np.abs(p2) ** 2 - 2.0 * np.real(np.conj(p1) * g12 * p2)) / det


def _amplitudes(p1, p2, g11, g12, g22, det) -> tuple:
    return (g22 * p1 - g12 * p2) / det, (g11 * p2 - np.conj(g12) * p1) / det


def residual_at(signals: np.ndarray, fieldmap_hz: np.ndarray, r2star_per_s: np.ndarray, basis: Basis,
                with_amplitudes: bool = False):
    """R at per-voxel trial values: signals (n, n_echoes); fieldmap_hz and r2star_per_s (n, m) (or
    broadcastable). Returns R (n, m), and with `with_amplitudes` also W and F (n, m)."""
    fieldmap_hz, r2star_per_s = np.broadcast_arrays(np.asarray(fieldmap_hz, dtype=np.float64),
                                                    np.asarray(r2star_per_s, dtype=np.float64))
    t = basis.te_s
    weights = np.exp((-r2star_per_s - 1j * TWO_PI * fieldmap_hz)[..., None] * t)
    pattern = "nmk,nk->nm" if fieldmap_hz.ndim == 2 else "nk,nk->n"
    p1 = np.einsum(pattern, weights, signals)
    p2 = np.einsum(pattern, weights, signals * np.conj(basis.fat))
    gram = basis.gram(r2star_per_s)
    energy = np.sum(np.abs(signals) ** 2, axis=-1)
    residual = (energy[:, None] if fieldmap_hz.ndim == 2 else energy) - _projected_energy(p1, p2, *gram)
    residual = np.maximum(residual, 0.0)
    if with_amplitudes:
        return (residual, *_amplitudes(p1, p2, *gram))
    return residual


def curve(signals: np.ndarray, offsets_hz: np.ndarray, basis: Basis, centre_hz=None,
          r2star_grid=R2STAR_GRID_PER_S) -> tuple:
    """The residual minimised over the R2* grid, at field values centre_hz + offsets_hz.

    Parameters
    ----------
    signals : (n, n_echoes) complex
    offsets_hz : (m,) field values (Hz), common to all voxels
    centre_hz : (n,) per-voxel centre (Hz), optional (default 0)
    r2star_grid : R2* values (1/s) searched at each field value

    Returns
    -------
    (residual, r2star) each (n, m): the smallest residual over the grid and the R2* that gives it.
    """
    signals = np.asarray(signals, dtype=np.complex128)
    offsets_hz = np.asarray(offsets_hz, dtype=np.float64)
    n = signals.shape[0]
    best = np.full((n, offsets_hz.size), np.inf)
    best_r2star = np.zeros((n, offsets_hz.size))
    phase = np.exp(-1j * TWO_PI * basis.te_s[:, None] * offsets_hz[None, :])  # (n_echoes, m)
    for block in row_blocks(n, 1, _BLOCK_VOXELS):
        s = signals[block]
        if centre_hz is not None:
            s = s * np.exp(-1j * TWO_PI * np.asarray(centre_hz, dtype=np.float64)[block, None] * basis.te_s)
        energy = np.sum(np.abs(s) ** 2, axis=-1)[:, None]
        for r2star in r2star_grid:
            decay = np.exp(-r2star * basis.te_s)
            p1 = s @ (decay[:, None] * phase)
            p2 = s @ ((decay * np.conj(basis.fat))[:, None] * phase)
            residual = energy - _projected_energy(p1, p2, *basis.gram(np.float64(r2star)))
            better = residual < best[block]
            best[block] = np.where(better, residual, best[block])
            best_r2star[block] = np.where(better, r2star, best_r2star[block])
    return np.maximum(best, 0.0), best_r2star


def refine(signals: np.ndarray, fieldmap_hz: np.ndarray, r2star_per_s: np.ndarray, basis: Basis,
           fieldmap_step_hz: float, r2star_step_per_s: float, r2star_range=(0.0, 500.0), rounds: int = 4):
    """Polish per-voxel minima found on a grid: a 5 x 5 grid around each, shrunk by 2.5 per round.

    signals (n, n_echoes); fieldmap_hz, r2star_per_s (n, m) starting points; the steps are the starting
    grid's spacings. Returns (residual, fieldmap, r2star, water, fat), each (n, m), at the polished points
    (R2* kept within `r2star_range`).

    The trial points of a round are the voxel's point plus offsets common to all voxels, so the basis
    factors into a per-voxel part and a common part, exp((-r - i 2 pi f) t) = exp((-r0 - i 2 pi f0) t)
    exp((-dr - i 2 pi df) t), and the projections and Gram entries of all trials are matrix products."""
    offsets = np.linspace(-1.0, 1.0, 5)
    d_fieldmap, d_r2star = (a.ravel() for a in np.meshgrid(offsets, offsets, indexing="ij"))
    n, m = np.shape(fieldmap_hz)
    t, fat = basis.te_s, basis.fat
    flat_signals = np.repeat(np.asarray(signals, dtype=np.complex128), m, axis=0)
    energy = np.sum(np.abs(flat_signals) ** 2, axis=-1)[:, None]
    fieldmap = np.array(fieldmap_hz, dtype=np.float64).reshape(-1)
    r2star = np.array(r2star_per_s, dtype=np.float64).reshape(-1)
    fieldmap_step, r2star_step = float(fieldmap_step_hz), float(r2star_step_per_s)
    for _ in range(rounds):
        # (n_echoes, 25)
        common = np.exp((-r2star_step * d_r2star - 1j * TWO_PI * fieldmap_step * d_fieldmap)[:, None] * t).T
        common_decay2 = np.exp(-2.0 * r2star_step * d_r2star[:, None] * t).T
        folded = flat_signals * np.exp((-r2star - 1j * TWO_PI * fieldmap)[:, None] * t)
        decay2 = np.exp(-2.0 * r2star[:, None] * t)
        p1, p2 = folded @ common, (folded * np.conj(fat)) @ common
        g11, g12, g22 = decay2 @ common_decay2, (decay2 * fat) @ common_decay2, (decay2 * np.abs(fat) ** 2) @ common_decay2
        residual = energy - _projected_energy(p1, p2, g11, g12, g22, g11 * g22 - np.abs(g12) ** 2)
        trial_r2star = r2star[:, None] + r2star_step * d_r2star
        residual[(trial_r2star < r2star_range[0]) | (trial_r2star > r2star_range[1])] = np.inf
        # a start outside the R2* range has no valid trial: it stays where it is (the centre trial)
        pick = np.where(np.isfinite(residual).any(axis=1), np.argmin(residual, axis=1), d_fieldmap.size // 2)
        fieldmap, r2star = fieldmap + fieldmap_step * d_fieldmap[pick], r2star + r2star_step * d_r2star[pick]
        fieldmap_step, r2star_step = fieldmap_step / 2.5, r2star_step / 2.5
    residual, water, fat_amplitude = residual_at(flat_signals, fieldmap, r2star, basis, with_amplitudes=True)
    return tuple(a.reshape(n, m) for a in (residual, fieldmap, r2star, water, fat_amplitude))
