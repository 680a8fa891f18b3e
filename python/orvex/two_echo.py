"""Two echoes (dual-echo Dixon with flexible echo times): what they determine, and what they do not.

Two complex echoes are four real data. The full model (complex W and F, R2*, field map: six parameters)
cannot be fitted to them; the dual-echo model can (Eggers et al., MRM 2011;65:96; Berglund et al., MRM
2010;63:1659): water and fat share one phase phi and R2* is held at one value for the whole image,

    S_k = (W + F c_k) exp(-R2* t_k) exp(i phi) exp(i 2 pi fm t_k),   W, F >= 0 real,  k = 0, 1.

The magnitudes give W and F up to a twofold ambiguity (the water- and the fat-dominant solution of
|S_k|^2 = |W + F c_k|^2 exp(-2 R2* t_k)), and each solution's phases its field map, modulo 1 / |t_1 - t_0|.
Both solutions fit the two echoes exactly, so the choice rests on the field map's smoothness: the library's
regularised labelling takes the two solutions as each voxel's candidates (`orvex_separate_regularized`
with two echoes, regularized/two_point_candidates.*), then the amplitudes are solved at full resolution at
the labelled field map, drawn towards its neighbourhood's (three passes of a 3 x 3 step).

The R2* held matters: decay between the echoes that the model does not expect is read as fat interfering
with water (on case 17's first two echoes, 2.87 / 6.07 ms at 1.5 T, the challenge score is 3159 held at 0
and 9129 at 50 1/s). Each solution's field map moves with the value held, and differently in tissues of
different fat share, so a wrong value breaks the field map at the tissues' boundaries: the library follows
the labelled solutions through every value of the R2* grid (default `R2STAR_RANGE_PER_S` in
`R2STAR_STEPS` values) and keeps the value whose field map is smoothest. The caller
may hold a value instead (`separate(..., fixed_r2star_per_s=...)`).

What the result holds, and why:
- R2* is not estimable: its map is NaN and the result's `notes` say at which value it was held.
- pdff_sd and fieldmap_sd are the Cramer-Rao bound of the dual-echo model (`cramer_rao_sd`), with sigma
  from the background: what a voxel's own two echoes determine. It grows without bound where the two
  solutions meet (the magnitudes then hardly tell the fat share), the uncertainty the user should see;
  the delivered maps vary somewhat less, because their field map is drawn towards its neighbourhood's.
  r2star_sd is NaN.
- swap_risk is NaN: the map measures how far a voxel's own data favour the other assignment, and two echoes
  fit both assignments exactly, so the data hold no such evidence (the choice is the labelling's).
- The sense of precession cannot be read from the data (both senses fit exactly); the data are used as
  given unless the acquisition states the sense.
- `orvex.fit` refuses two echoes (`FIT_REFUSAL`).
"""

from __future__ import annotations

import numpy as np

from . import uncertainty
from .model import fat_basis

#: The R2* values (1/s) among which the one that an image is separated with is chosen, by default: the R2*
#: of tissue at 1.5 and 3 T without iron overload (docs/accuracy.md, "Two echoes").
R2STAR_RANGE_PER_S = (0.0, 100.0)
R2STAR_STEPS = 11
#: Condition number of the information matrix beyond which the bound is reported as NaN (the two solutions
#: coincide: the fat share is not determined by the magnitudes).
_MAX_CONDITION = 1e12

#: Why `orvex.fit` refuses two echoes (appended to its message).
FIT_REFUSAL = (
    "two echoes are four real data, which cannot determine the six parameters of the fit (complex water "
    "and fat, R2* and field map), and with water and fat on one phase and R2* held the two-echo model "
    "leaves nothing to refine; use orvex.separate, whose two-echo method solves that model exactly")


def r2star_note(held_per_s: np.ndarray, fixed: bool) -> str:
    """The note a two-echo result carries about R2*: `held_per_s` the values R2* was held at inside the mask
    (one per slice or one for a volume), `fixed` whether the caller gave it."""
    values = np.unique(np.round(np.asarray(held_per_s, dtype=np.float64), 1))  # the neighbourhood step rounds
    told = ", ".join(f"{value:g}" for value in values) if values.size else "-"
    how = "as given" if fixed else "the value of the grid whose field map is smoothest"
    return (f"two echoes: R2* is not estimable per voxel (held at {told} 1/s, {how}; the R2* map and its sd "
            f"are NaN); the swap risk is not given (both assignments fit two echoes exactly)")


def cramer_rao_sd(water, fat, sigma: float, acquisition, fat_spectrum, r2star_per_s: float) -> dict:
    """pdff_sd (percent points) and fieldmap_sd (Hz) of voxels (n,) at R2* held at `r2star_per_s`, noise sd
    `sigma` per real and imaginary part: the Cramer-Rao bound of the dual-echo model, what the voxel's own
    two echoes determine; NaN where the bound does not exist.

    theta = (W, F, phi, fm) real, S_k = (W + F c_k) d_k exp(i phi) exp(i 2 pi fm t_k), d_k = exp(-R2* t_k):
    dS/dW = d_k, dS/dF = c_k d_k (times the common phase factors), dS/dphi = i S_k, dS/dfm = i 2 pi t_k S_k.
    Four data for four parameters: the estimate of a voxel alone is the exact inverse of its data, whose
    covariance this is. It does not depend on the common phase or the field map (both rotate every echo's
    derivatives together) and scales with sigma / (W + F), so it is evaluated for the fat share eta =
    F / (W + F) at unit amplitude; the PDFF 100 F / (W + F) through its gradient. It grows without bound
    where the two solutions meet. The delivered maps vary less: their field map is drawn towards its
    neighbourhood's (docs/accuracy.md, "Two echoes", gives the measured ratio).
    """
    water_magnitude, fat_magnitude = np.abs(np.asarray(water)), np.abs(np.asarray(fat))
    total = water_magnitude + fat_magnitude
    out = {"pdff_sd": np.full(total.shape, np.nan), "fieldmap_sd": np.full(total.shape, np.nan)}
    good = np.isfinite(total) & (total > 0)
    if not np.any(good):
        return out
    eta = fat_magnitude[good] / total[good]
    te = np.asarray(acquisition.te_s)
    decay = np.exp(-r2star_per_s * te)
    c = fat_basis(acquisition, fat_spectrum)
    signal = ((1.0 - eta)[:, None] + eta[:, None] * c) * decay
    derivatives = np.stack([np.broadcast_to(decay, signal.shape), np.broadcast_to(c * decay, signal.shape),
                            1j * signal, (2j * np.pi) * te * signal], axis=-1)  # (n, echo, parameter)
    covariance = _inverse_information(derivatives)
    gradient = np.stack([-eta, 1.0 - eta], axis=-1)  # of F / (W + F) at W + F = 1
    pdff_variance = np.einsum("ni,nij,nj->n", gradient, covariance[:, :2, :2], gradient)
    scale = sigma / total[good]
    out["pdff_sd"][good] = 100.0 * np.sqrt(np.maximum(pdff_variance, 0.0)) * scale
    out["fieldmap_sd"][good] = np.sqrt(np.maximum(covariance[:, 3, 3], 0.0)) * scale
    return out


def _inverse_information(derivatives: np.ndarray) -> np.ndarray:
    """(J^T J)^-1 of complex derivatives (n, echo, parameter), J their real and imaginary parts stacked; NaN
    where the information is singular to working precision."""
    jacobian = np.concatenate([derivatives.real, derivatives.imag], axis=1)
    information = np.einsum("nki,nkj->nij", jacobian, jacobian)
    regular = np.linalg.cond(information) < _MAX_CONDITION
    inverse = np.full(information.shape, np.nan)
    inverse[regular] = np.linalg.inv(information[regular])
    return inverse


def quality_maps(images: np.ndarray, maps: dict, acquisition, fat_spectrum) -> dict:
    """The quality maps (`orvex.quality.MAP_NAMES`) of a two-echo slice: images (nx, ny, 2) in the model's
    frame, `maps` with water, fat, r2star (the value R2* was held at, inside the mask) and mask."""
    mask = np.asarray(maps["mask"], dtype=bool)
    out = {name: np.full(mask.shape, np.nan) for name in ("pdff_sd", "r2star_sd", "fieldmap_sd", "swap_risk")}
    sigma, _ = uncertainty.noise_sigma(images, mask, np.zeros(0))  # no residual: from the background
    if np.isfinite(sigma) and sigma > 0 and np.any(mask):
        held = float(np.asarray(maps["r2star"])[mask][0])
        sd = cramer_rao_sd(np.asarray(maps["water"])[mask], np.asarray(maps["fat"])[mask], sigma, acquisition,
                           fat_spectrum, held)
        for name, values in sd.items():
            out[name][mask] = values
    return out
