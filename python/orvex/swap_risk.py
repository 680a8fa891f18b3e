"""How plausible the opposite water/fat assignment of a voxel is: the swap-risk map, in [0, 1].

Per voxel, the variable-projection residual over one aliasing period around the chosen field map (R2* over
0..500 1/s, `orvex.residual_curve`) has a few local minima; each is a water-dominant or a fat-dominant
explanation of the voxel. The chosen solution's residual R_chosen (of the result's own maps) is compared
with the best minimum of the other species, R_other, in noise units:

    m = (R_other - R_chosen) / sigma^2,

which is twice the log-likelihood ratio of the two explanations under Gaussian noise (negative: the voxel's
own data prefer the other species). A single voxel rarely decides: with 3 echoes both explanations often fit
almost equally. A swap, however, affects a region: the voxels whose field map joins without a jump larger
than `JUMP_SHARE` of the main fat peak's frequency (a swapped region's field map is shifted by about that
much against its surroundings). The evidence of a region is the sum of its voxels' margins, each limited to
+-`MARGIN_CLIP` so that a few misfit voxels (edges, flow) do not outvote the rest, and the risk of every
voxel of the region is the posterior probability of the other explanation under equal priors:

    risk = 1 / (1 + exp(M / 2)),   M = sum over the region of clip(m, -MARGIN_CLIP, MARGIN_CLIP).

A region whose data favour the other species overall (decided by its neighbours against its own data)
gets a risk above 0.5; a small region with ambiguous data gets about 0.5; a large region that its data
support gets about 0. Voxels without a minimum of the other species have margin +MARGIN_CLIP.
"""

from __future__ import annotations

import numpy as np

from . import model, residual_curve
from .residual_curve import Basis

JUMP_SHARE = 0.35
MARGIN_CLIP = 4.0
_SAMPLES_PER_PERIOD = 48
_MINIMA_KEPT = 4


def margins(signals, water, fat, r2star, fieldmap, sigma: float, acquisition, fat_spectrum) -> np.ndarray:
    """m of voxels: signals (n, n_echoes) and the chosen maps (n,) in the model's frame."""
    basis = Basis.of(acquisition, fat_spectrum)
    chosen_signal = model.echo_signal(water, fat, r2star, fieldmap, acquisition, fat_spectrum)
    chosen = np.sum(np.abs(signals - chosen_signal) ** 2, axis=-1)
    te = np.unique(np.asarray(acquisition.te_s))
    period = 1.0 / np.min(np.diff(te))
    step = period / _SAMPLES_PER_PERIOD
    offsets = (np.arange(_SAMPLES_PER_PERIOD) - _SAMPLES_PER_PERIOD // 2) * step
    residual, r2_best = residual_curve.curve(signals, offsets, basis, centre_hz=fieldmap)
    ranked = np.where(residual_curve.local_minima(residual), residual, np.inf)
    keep = np.argsort(ranked, axis=1)[:, :_MINIMA_KEPT]
    valid = np.isfinite(np.take_along_axis(ranked, keep, axis=1))
    r2_step = float(np.diff(residual_curve.R2STAR_GRID_PER_S[:2])[0])
    polished, _, _, water_k, fat_k = residual_curve.refine(
        signals, fieldmap[:, None] + offsets[keep], np.take_along_axis(r2_best, keep, axis=1), basis, step, r2_step)
    chosen_fat = (np.abs(fat) > np.abs(water))[:, None]
    other = valid & ((np.abs(fat_k) > np.abs(water_k)) != chosen_fat)
    best_other = np.min(np.where(other, polished, np.inf), axis=1)
    with np.errstate(invalid="ignore"):
        return (best_other - chosen) / sigma ** 2


def _regions(fieldmap: np.ndarray, mask: np.ndarray, jump_hz: float) -> np.ndarray:
    """Labels (nx, ny) of the mask's voxels joined through 4-neighbours whose field maps differ by less
    than jump_hz; -1 outside the mask."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    index = np.full(mask.shape, -1)
    index[mask] = np.arange(np.count_nonzero(mask))
    rows, cols = [], []
    for axis in (0, 1):
        a = [slice(None)] * 2
        b = [slice(None)] * 2
        a[axis], b[axis] = slice(None, -1), slice(1, None)
        a, b = tuple(a), tuple(b)
        joined = mask[a] & mask[b] & (np.abs(fieldmap[a] - fieldmap[b]) < jump_hz)
        rows.append(index[a][joined])
        cols.append(index[b][joined])
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    n = int(np.count_nonzero(mask))
    graph = coo_matrix((np.ones(rows.size), (rows, cols)), shape=(n, n))
    _, labels = connected_components(graph, directed=False)
    out = np.full(mask.shape, -1)
    out[mask] = labels
    return out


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
    labels = _regions(fieldmap, mask, JUMP_SHARE * main_peak_hz)[mask]
    evidence = np.bincount(labels, weights=m)[labels]
    risk[mask] = 0.5 * (1.0 - np.tanh(evidence / 4.0))  # = 1 / (1 + exp(evidence / 2)), without overflow
    return risk
