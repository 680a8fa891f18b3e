"""How plausible the opposite water/fat assignment of a voxel is: the swap-risk map, in [0, 1].

Per voxel, the variable-projection residual over one aliasing period around the chosen field map (at the
voxel's R2*, `orvex.residual_curve`) has a few local minima; each is a water-dominant or a fat-dominant
explanation of the voxel. The opposite assignment is a minimum where the other species dominates and the
fat share differs from the chosen one's by more than `SWAP_SHARE_CHANGE` (a swap turns f into about 1 - f;
a minimum at 45 % fat beside a chosen 55 % is not a swap). The chosen solution's residual R_chosen (of the result's own maps) is compared
with the best minimum of the other species, R_other, in noise units:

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
"""

from __future__ import annotations

import numpy as np

from . import model, residual_curve
from .residual_curve import Basis

JUMP_SHARE = 0.35
SWAP_SHARE_CHANGE = 0.4
WINDOW_RADIUS = 3  # the neighbourhood is (2 r + 1)^2 voxels
MARGIN_CLIP = 4.0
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
    residual, minima, share = residual_curve.minima_at(signals, offsets, basis, fieldmap, r2star)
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


def _local_evidence(margin: np.ndarray, fieldmap: np.ndarray, mask: np.ndarray, jump_hz: float) -> np.ndarray:
    """Sum of `margin` (nx, ny, 0 outside the mask) over the WINDOW_RADIUS neighbourhood of each voxel,
    counting only the mask's voxels whose field map lies within jump_hz of the voxel's own."""
    nx, ny = mask.shape
    r = WINDOW_RADIUS
    padded_margin = np.pad(np.where(mask, margin, 0.0), r)
    padded_fieldmap = np.pad(np.where(mask, fieldmap, np.inf), r, constant_values=np.inf)
    evidence = np.zeros((nx, ny))
    for dx in range(-r, r + 1):
        for dy in range(-r, r + 1):
            window = (slice(r + dx, r + dx + nx), slice(r + dy, r + dy + ny))
            same_piece = np.abs(padded_fieldmap[window] - fieldmap) < jump_hz
            evidence += np.where(same_piece, padded_margin[window], 0.0)
    return evidence


def swap_risk(images, water, fat, r2star, fieldmap, mask, sigma: float, acquisition, fat_spectrum) -> np.ndarray:
    """The swap-risk map (nx, ny) of a slice: images (nx, ny, n_echoes) and maps (nx, ny) in the model's
    frame, mask (nx, ny) bool; NaN outside the mask, and everywhere when sigma is not finite."""
    risk = np.full(mask.shape, np.nan)
    if not np.any(mask) or not np.isfinite(sigma) or sigma <= 0:
        return risk
    m = margins(images[mask], water[mask], fat[mask], r2star[mask], fieldmap[mask], sigma, acquisition,
                fat_spectrum)
    m = np.clip(np.nan_to_num(m, nan=0.0, posinf=MARGIN_CLIP, neginf=-MARGIN_CLIP), -MARGIN_CLIP, MARGIN_CLIP)
    frequencies = model.fat_frequencies_hz(fat_spectrum, acquisition.field_strength_t)
    main_peak_hz = abs(frequencies[int(np.argmax(fat_spectrum.relative_amplitudes))])
    margin = np.zeros(mask.shape)
    margin[mask] = m
    evidence = _local_evidence(margin, fieldmap, mask, JUMP_SHARE * main_peak_hz)[mask]
    risk[mask] = 0.5 * (1.0 - np.tanh(evidence / 4.0))  # = 1 / (1 + exp(evidence / 2)), without overflow
    return risk
