"""The maps that say how far to trust a result: uncertainty (`orvex.uncertainty`) and swap risk
(`orvex.swap_risk`), computed per slice from the images and the estimated maps.

Both work in the signal model's frame: with the data in the opposite precession sense the images and the
amplitudes are conjugated first (the field map keeps its physical sign, R2* is real). Outside the mask every
map is NaN.
"""

from __future__ import annotations

import numpy as np

from . import swap_risk, uncertainty, volumes

MAP_NAMES = ("pdff_sd", "r2star_sd", "fieldmap_sd", "swap_risk")
#: A voxel is at risk of a water-fat swap when its swap risk reaches this.
AT_RISK = 0.5
#: Tissue, for the share at risk: voxels whose fat fraction the data measure to this sd (points) or better.
#: The mask also keeps voxels of little more than noise (air beside the body, the rim of an organ), whose
#: species the data cannot tell and whose swap risk is therefore 1/2; counted, they would make the share
#: measure how much air the mask kept rather than how much tissue may be swapped.
TISSUE_PDFF_SD = 10.0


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
    mask = np.asarray(maps["mask"], dtype=bool)
    r2star, fieldmap = np.asarray(maps["r2star"], dtype=np.float64), np.asarray(maps["fieldmap"], np.float64)
    # The delivered maps' model is evaluated once per voxel; the noise estimate and the swap risk share it.
    residuals = swap_risk.mask_residuals(images, water, fat, r2star, fieldmap, mask, acquisition, fat_spectrum,
                                         fit_model, threads)
    sigma, _ = uncertainty.noise_sigma(images, mask, residuals["fit_view"], fit_model)
    out = {name: np.full(mask.shape, np.nan) for name in MAP_NAMES}
    if np.isfinite(sigma) and sigma > 0 and np.any(mask):
        sd = uncertainty.cramer_rao_sd(water[mask], fat[mask], r2star[mask], fieldmap[mask], sigma, acquisition,
                                       fat_spectrum, fit_model, threads)
        for name, values in sd.items():
            out[name][mask] = values
    out["swap_risk"] = swap_risk.swap_risk(images, water, fat, r2star, fieldmap, mask, sigma, acquisition,
                                           fat_spectrum, threads, residuals)
    return out


def volume_maps(images: list, maps: dict, acquisition, fat_spectrum, workers: int = 1) -> dict:
    """`slice_maps` of every slice of a volume: images one (nx, ny, n_echoes) array per slice, `maps` of
    shape (nx, ny, nz); the quality maps stacked to (nx, ny, nz). The slices run side by side on `workers`
    threads in total (`volumes.run_slices`), so that one slice's numpy steps overlap another's library
    calls; the maps do not depend on `workers`."""
    def one_slice(z: int, share: volumes.ThreadShare) -> dict:
        with share.threads() as threads:
            return slice_maps(images[z], {name: np.asarray(maps[name])[:, :, z] for name in
                                          ("water", "fat", "r2star", "fieldmap", "mask")},
                              acquisition, fat_spectrum, threads=threads)

    per_slice = volumes.run_slices(one_slice, len(images), workers, progress=False, description="quality maps")
    return {name: np.stack([quality[name] for quality in per_slice], axis=2) for name in MAP_NAMES}


def summary(result) -> dict:
    """Figures of a result for a person or a cohort table: the share of the tissue at risk of a swap
    (`AT_RISK`; tissue: the estimated voxels whose PDFF sd is at most `TISSUE_PDFF_SD`, all of them when the
    result has no PDFF sd), the median sd of PDFF (points), R2* (1/s) and field map (Hz) over the estimated
    voxels, the precession decision's note and the bipolar correction removed (`orvex.bipolar`); None for
    what the result lacks."""
    inside = np.asarray(result.mask, dtype=bool)

    def over_mask(name: str):
        values = getattr(result, name, None)
        if values is None:
            return None
        values = np.asarray(values)[inside]
        return values[np.isfinite(values)]

    risk, pdff_sd = getattr(result, "swap_risk", None), getattr(result, "pdff_sd", None)
    tissue = inside if pdff_sd is None else inside & (np.asarray(pdff_sd) <= TISSUE_PDFF_SD)
    if risk is not None:
        risk = np.asarray(risk)[tissue]
        risk = risk[np.isfinite(risk)]
    figures = {"swap_risk_share": None if risk is None or risk.size == 0 else float(np.mean(risk >= AT_RISK))}
    for name in MAP_NAMES[:3]:
        values = over_mask(name)
        figures[f"median_{name}"] = None if values is None or values.size == 0 else float(np.median(values))
    decision = getattr(result, "precession", None)
    figures["precession"] = None if decision is None else decision.as_record()
    correction = getattr(result, "bipolar", None)
    figures["bipolar"] = None if correction is None else correction.as_record()
    return figures


def summary_lines(result) -> list:
    """`summary` as lines of text."""
    figures = summary(result)
    lines = []
    if figures["precession"] is not None:
        lines.append(figures["precession"]["note"])
    if figures["bipolar"] is not None:
        lines.append(figures["bipolar"]["note"])
    if figures["swap_risk_share"] is not None:
        lines.append(f"swap risk: {100 * figures['swap_risk_share']:.1f} % of the tissue at risk "
                     f"(swap_risk >= {AT_RISK}; tissue: PDFF sd <= {TISSUE_PDFF_SD:g} points)")
    if figures["median_pdff_sd"] is not None:
        lines.append(f"noise sd (median): PDFF {figures['median_pdff_sd']:.2g} points, R2* "
                     f"{figures['median_r2star_sd']:.2g} 1/s, field map {figures['median_fieldmap_sd']:.2g} Hz")
    return lines
