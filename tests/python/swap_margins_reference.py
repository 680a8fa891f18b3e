"""The swap-risk margins in numpy: the reference the library's `orvex_swap_margins` is tested against.

This was the package's own implementation before the margins moved into the library; it is kept here, as
it stood, as an independent oracle (the library evaluates the same residuals with its own factorisation,
summation order and ridge). Signals are voxel rows (n, n_echoes) in the model's frame.
"""

from __future__ import annotations

import numpy as np

from orvex import residual_curve
from orvex.residual_curve import Basis, _amplitudes, _projected_energy

_BLOCK_VOXELS = 2048
SWAP_SHARE_CHANGE = 0.4
R2STAR_RANGE_PER_S = (0.0, 500.0)  # the range the methods search (1/s)
_SAMPLES_PER_PERIOD = 48
_R2STAR_STEP_PER_S = 40.0  # first step of the polish in R2*
POLISH_ROUNDS = 3
SCREEN_MARGIN = 16.0  # margin (noise units) after the first round above which the polish stops there


def margins(signals, water, fat, r2star, fieldmap, sigma: float, acquisition, fat_spectrum) -> np.ndarray:
    """m of voxels: signals (n, n_echoes) and the chosen maps (n,) in the model's frame.

    The curve is taken at the voxel's own R2*; the best minimum of each species is then polished in field
    map and R2* together (`residual_curve.refine`), so that it is compared at its own optimum. The polish
    runs in two stages: one round for every voxel, the remaining rounds only where the margin after it is
    below SCREEN_MARGIN. Elsewhere the finer rounds cannot bring the margin down to MARGIN_CLIP (they move
    the field map by a fraction of a curve sample: measured, the margin of such voxels stays above 7 on the
    synthetic slices), and it is reported as clipped."""
    basis = Basis.of(acquisition, fat_spectrum)
    te = np.unique(np.asarray(acquisition.te_s))
    period = 1.0 / np.min(np.diff(te))
    step = period / _SAMPLES_PER_PERIOD
    offsets = (np.arange(_SAMPLES_PER_PERIOD) - _SAMPLES_PER_PERIOD // 2) * step
    r2star = np.clip(r2star, *R2STAR_RANGE_PER_S)
    residual, minima, share = minima_at(signals, offsets, basis, fieldmap, r2star)
    chosen_share = _fat_share(water, fat)
    swapped = minima & _swapped(share, chosen_share[:, None])
    # Each assignment at the best of its minima on the curve (the chosen one also at the estimate itself,
    # offset 0, which need not be a grid minimum).
    same = minima & ~swapped
    same[:, _SAMPLES_PER_PERIOD // 2] = True
    starts = [_best_start(np.where(where, residual, np.inf), fieldmap, offsets) for where in (same, swapped)]
    found = np.isfinite(starts[1])
    chosen = _Polish(signals, starts[0], r2star, basis, step)
    other = _Polish(signals[found], starts[1][found], r2star[found], basis, step)
    undecided = np.flatnonzero(found)[(other.residual - chosen.residual[found]) < SCREEN_MARGIN * sigma ** 2]
    chosen.finish(undecided)
    other.finish(np.searchsorted(np.flatnonzero(found), undecided))
    margin = np.full(signals.shape[0], np.inf)
    margin[found] = (other.residual - chosen.residual[found]) / sigma ** 2
    # the polish may slide back towards the chosen assignment: then there is no opposite minimum there
    slid_back = ~_swapped(_fat_share(other.water, other.fat), chosen_share[found])
    margin[np.flatnonzero(found)[slid_back]] = np.inf
    return margin


def _fat_share(water, fat) -> np.ndarray:
    water, fat = np.abs(water), np.abs(fat)
    return fat / np.maximum(water + fat, 1e-300)


def _swapped(share, chosen_share) -> np.ndarray:
    """An explanation is the opposite assignment when the other species dominates and the fat share
    moved by more than SWAP_SHARE_CHANGE (a swap turns a fat share f into about 1 - f)."""
    return ((share > 0.5) != (chosen_share > 0.5)) & (np.abs(share - chosen_share) > SWAP_SHARE_CHANGE)


def _best_start(ranked, fieldmap, offsets) -> np.ndarray:
    """Field map (n,) at the best finite entry of each row of `ranked` (n, m); NaN for a row without one."""
    best = np.argmin(ranked, axis=1)
    finite = np.isfinite(ranked[np.arange(ranked.shape[0]), best])
    return np.where(finite, fieldmap + offsets[best], np.nan)


class _Polish:
    """The polish of one start per voxel in field map and R2* (`residual_curve.refine`, POLISH_ROUNDS
    rounds), run as a first round for all voxels and the remaining rounds for those that `finish` names.
    Each round of a voxel depends only on its own previous round, so the finished voxels end exactly where
    a single call of all rounds would; the others keep their first round's values."""

    def __init__(self, signals, fieldmap, r2star, basis, step_hz):
        self.signals, self.basis = signals, basis
        self.step_hz, self.r2star_step = step_hz / 2.5, _R2STAR_STEP_PER_S / 2.5
        self.residual, self.fieldmap, self.r2star, self.water, self.fat = (
            a[:, 0] for a in residual_curve.refine(signals, fieldmap[:, None], r2star[:, None], basis, step_hz,
                                                   _R2STAR_STEP_PER_S, R2STAR_RANGE_PER_S, rounds=1))

    def finish(self, voxels: np.ndarray) -> None:
        refined = residual_curve.refine(self.signals[voxels], self.fieldmap[voxels, None],
                                        self.r2star[voxels, None], self.basis, self.step_hz, self.r2star_step,
                                        R2STAR_RANGE_PER_S, rounds=POLISH_ROUNDS - 1)
        for name, values in zip(("residual", "fieldmap", "r2star", "water", "fat"), refined):
            getattr(self, name)[voxels] = values[:, 0]



def minima_at(signals: np.ndarray, offsets_hz: np.ndarray, basis: Basis, centre_hz: np.ndarray,
              r2star_per_s: np.ndarray) -> tuple:
    """The residual at field values centre_hz + offsets_hz and each voxel's own R2*, its local minima
    (`local_minima`) and the fat share |F| / (|W| + |F|) at them.

    signals (n, n_echoes); offsets_hz (m,); centre_hz and r2star_per_s (n,). The decay and the centre are
    folded into the signals first, so that the projections are again two matrix products; the amplitudes
    are solved only at the minima (a few per voxel), not at every field value.
    Returns (residual, minima, fat_share), each (n, m); fat_share is NaN away from the minima."""
    signals = np.asarray(signals, dtype=np.complex128)
    r2star_per_s = np.asarray(r2star_per_s, dtype=np.float64)
    phase = np.exp(-2j * np.pi * basis.te_s[:, None] * np.asarray(offsets_hz, dtype=np.float64)[None, :])
    n = signals.shape[0]
    residual, minima = np.empty((n, phase.shape[1])), np.empty((n, phase.shape[1]), dtype=bool)
    share = np.full((n, phase.shape[1]), np.nan)
    for start in range(0, n, _BLOCK_VOXELS):
        block = slice(start, min(start + _BLOCK_VOXELS, n))
        folded = signals[block] * np.exp((-r2star_per_s[block, None] - 2j * np.pi *
                                          np.asarray(centre_hz, dtype=np.float64)[block, None]) * basis.te_s)
        p1, p2 = folded @ phase, (folded * np.conj(basis.fat)) @ phase
        gram = tuple(g[:, None] for g in basis.gram(r2star_per_s[block]))
        energy = np.sum(np.abs(signals[block]) ** 2, axis=-1)[:, None]
        residual[block] = np.maximum(energy - _projected_energy(p1, p2, *gram), 0.0)
        minima[block] = local_minima(residual[block])
        rows, columns = np.nonzero(minima[block])
        water, fat = _amplitudes(p1[rows, columns], p2[rows, columns], *(g[rows, 0] for g in gram))
        share[block][rows, columns] = np.abs(fat) / np.maximum(np.abs(water) + np.abs(fat), 1e-300)
    return residual, minima, share



def local_minima(residual: np.ndarray) -> np.ndarray:
    """Boolean (n, m): the samples of each row that are no larger than both circular neighbours and
    strictly smaller than one of them (a flat row has none)."""
    before, after = np.roll(residual, 1, axis=1), np.roll(residual, -1, axis=1)
    return (residual <= before) & (residual <= after) & ((residual < before) | (residual < after))
