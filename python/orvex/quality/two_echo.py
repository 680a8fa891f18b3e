"""The quality maps of a two-echo slice (`orvex.methods.two_echo`): what two echoes determine.

Two echoes are four real data for the four parameters of the dual-echo model (W and F real on one common
phase, the field map; R2* held), so a voxel alone is fitted exactly:
- pdff_sd and fieldmap_sd are that model's Cramer-Rao bound (`cramer_rao_sd`), with the noise level from the
  image's background (there is no residual to take it from): what a voxel's own two echoes determine. It
  grows without bound where the two solutions meet (the magnitudes then hardly tell the fat share), the
  uncertainty the user should see; the delivered maps vary somewhat less, because their field map is drawn
  towards its neighbourhood's (docs/accuracy.md, "Two echoes").
- r2star_sd is NaN: R2* is held, not estimated.
- swap_risk is NaN: the map measures how far a voxel's own data favour the other assignment, and two echoes
  fit both assignments exactly, so the data hold no such evidence (the choice is the labelling's).
"""

from __future__ import annotations

import numpy as np

from ..core.model import fat_basis
from . import noise
from .summary import MAP_NAMES

#: Condition number of the information matrix beyond which the bound is reported as NaN (the two solutions
#: coincide: the fat share is not determined by the magnitudes).
_MAX_CONDITION = 1e12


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
    """The quality maps (`MAP_NAMES`) of a two-echo slice: images (nx, ny, 2) in the model's frame, `maps`
    with water, fat, r2star (the value R2* was held at, inside the mask) and mask."""
    mask = np.asarray(maps["mask"], dtype=bool)
    out = {name: np.full(mask.shape, np.nan) for name in MAP_NAMES}
    sigma, _ = noise.noise_sigma(images, mask, np.zeros(0), 0)  # no residual: from the background
    if np.isfinite(sigma) and sigma > 0 and np.any(mask):
        held = float(np.asarray(maps["r2star"])[mask][0])
        sd = cramer_rao_sd(np.asarray(maps["water"])[mask], np.asarray(maps["fat"])[mask], sigma, acquisition,
                           fat_spectrum, held)
        for name, values in sd.items():
            out[name][mask] = values
    return out
