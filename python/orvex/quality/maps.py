"""The maps that say how far to trust a result: uncertainty (`orvex.quality.uncertainty`) and swap risk
(`orvex.quality.swap_risk`), computed per slice from the images and the estimated maps, over one noise
estimate (`orvex.quality.noise`).

Both work in the signal model's frame: with the data in the opposite precession sense the images and the
amplitudes are conjugated first (the field map keeps its physical sign, R2* is real). Outside the mask every
map is NaN.
"""

from __future__ import annotations

import numpy as np

from . import noise, swap_risk, two_echo, uncertainty
from .summary import MAP_NAMES


def slice_maps(images: np.ndarray, maps: dict, acquisition, fat_spectrum, fit_model: str = "complex",
               threads: int = 1) -> dict:
    """pdff_sd (percent points), r2star_sd (1/s), fieldmap_sd (Hz) and swap_risk (0..1) of one slice:
    images (nx, ny, n_echoes) complex as delivered, `maps` with water, fat, r2star, fieldmap and mask
    (nx, ny); `acquisition` holds the sense the maps were fitted in (True or False); `fit_model` the form of the
    fit that made the maps, whose Cramer-Rao bound is reported (`uncertainty.BOUND_MODELS`). The library
    computes the residual energies, the bound, the swap risk's margins and their neighbourhood sums on
    `threads` threads (the maps do not depend on it)."""
    water, fat = np.asarray(maps["water"]), np.asarray(maps["fat"])
    if not acquisition.precession_clockwise:
        images, water, fat = np.conj(images), np.conj(water), np.conj(fat)
    if images.shape[-1] == 2:  # the dual-echo model's own bound; no residual, no swap evidence
        return two_echo.quality_maps(images, {**maps, "water": water, "fat": fat}, acquisition, fat_spectrum)
    mask = np.asarray(maps["mask"], dtype=bool)
    r2star, fieldmap = np.asarray(maps["r2star"], dtype=np.float64), np.asarray(maps["fieldmap"], np.float64)
    # The delivered maps' model is evaluated once per voxel; the noise estimate and the swap risk share it.
    residuals = swap_risk.mask_residuals(images, water, fat, r2star, fieldmap, mask, acquisition, fat_spectrum,
                                         fit_model, threads)
    degrees = uncertainty.BOUND_MODELS[fit_model].residual_degrees(images.shape[-1])
    sigma, _ = noise.noise_sigma(images, mask, residuals["fit_view"], degrees)
    out = {name: np.full(mask.shape, np.nan) for name in MAP_NAMES}
    if np.isfinite(sigma) and sigma > 0 and np.any(mask):
        sd = uncertainty.cramer_rao_sd(water[mask], fat[mask], r2star[mask], fieldmap[mask], sigma, acquisition,
                                       fat_spectrum, fit_model, threads)
        for name, values in sd.items():
            out[name][mask] = values
    out["swap_risk"] = swap_risk.swap_risk(images, water, fat, r2star, fieldmap, mask, sigma, acquisition,
                                           fat_spectrum, threads, residuals)
    return out
