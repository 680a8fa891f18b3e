"""The swap-risk margins and the residual energies in numpy: the references the library's
`orvex_swap_margins` and `orvex_model_residuals` are tested against.

This was the package's own implementation before the margins moved into the library; it is kept here, as
it stood, as an independent oracle (the library evaluates the same residuals with its own factorisation,
summation order and ridge). Signals are voxel rows (n, n_echoes) in the model's frame.
"""

from __future__ import annotations

import numpy as np

from orvex.core import model as orvex_model
from orvex.quality import residual_curve
from orvex.quality import uncertainty as orvex_uncertainty
from orvex.quality.residual_curve import Basis, _amplitudes, _projected_energy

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


# The residual energies of the trust maps (the library's `orvex_model_residuals`), as the package computed
# them in numpy before they moved into the library.

def model_residuals(signal, water, fat, r2star, fieldmap, acquisition, fat_spectrum,
                    fit_model: str = "complex") -> dict:
    """The residual energies of voxels that the trust maps need, from one evaluation of the unit water and
    fat signals at the chosen maps: signal (n, n_echoes) in the model's frame, maps (n,); each (n,).

    "misfit": |y - model|^2 of the delivered maps; "fit_view": the same residual as the form of the fit
    `fit_model` sees the echoes, the misfit itself for the complex views; "other_species": R_s, the residual
    of the best explanation of the other species at the voxel's field map and R2*, NaN where an input is not
    finite."""
    signal = np.asarray(signal)
    water, fat = np.asarray(water), np.asarray(fat)
    water_signal = orvex_model.unit_water_signal(r2star, fieldmap, acquisition)
    fat_signal = water_signal * orvex_model.fat_basis(acquisition, fat_spectrum)
    fitted = water[:, None] * water_signal + fat[:, None] * fat_signal
    difference = signal - fitted
    misfit = np.sum(difference.real ** 2 + difference.imag ** 2, axis=-1)
    bound = orvex_uncertainty.BOUND_MODELS[fit_model]
    fit_view = misfit if bound.magnitude_echoes == 0 else orvex_uncertainty.residual_energy(signal, fitted, fit_model)
    return {"misfit": misfit, "fit_view": fit_view,
            "other_species": _other_species_residual(signal, water, fat, water_signal, fat_signal)}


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
