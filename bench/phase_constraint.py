"""The regularised final fit with free and with common-phase amplitudes, side by side (one run).

    PYTHONPATH=python python3 bench/phase_constraint.py [implausible|noise|case17|timing] ...

implausible  the synthetic slice at 0.35 T (6 echoes, TE 1.5 + 1.5 k ms) at SNR 10 / 20 / 30: voxels of the
             mask with max(|W|, |F|) above twice the largest echo magnitude, their median phase between W and
             F, and the PDFF error over the body.
noise        per tissue of the synthetic slice (48 x 48, 30 noise draws) at 0.35 T, 1.5 T (3 echoes) and 3 T
             (6 echoes), SNR 10 / 30 / 50: PDFF bias and sd over the draws (points, root mean square over the
             tissue's voxels) and the Cramer-Rao sd at the truth for complex amplitudes and for a common phase.
case17       ISMRM 2012 case 17 (shared/data): score per slice with either fit, the volume call and slices.
timing       `separate` of a 256 x 256 slice (3 T, 6 echoes; 0.35 T, 6 echoes) with either fit, best of 5.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import orvex
from orvex.core.acquisition import Acquisition
from orvex.methods.options import RegularizedOptions
from orvex.quality import uncertainty
from orvex.synthetic import phantom

ROOT = Path(__file__).resolve().parents[1]
LOW_FIELD = Acquisition.uniform(6, first_te_s=1.5e-3, echo_spacing_s=1.5e-3, field_strength_t=0.35)
PROTOCOLS = {"0.35 T, 6 echoes": LOW_FIELD, "1.5 T, 3 echoes": phantom.PROTOCOLS["1.5t_3echo"],
             "3 T, 6 echoes": phantom.PROTOCOLS["3t_6echo"]}
FITS = ("free_phase", "common_phase")


def implausible_voxels(result, images) -> np.ndarray:
    """Voxels of the mask whose larger amplitude exceeds twice the largest echo magnitude."""
    top = np.max(np.abs(images), axis=-1)
    return result.mask & (np.maximum(np.abs(result.water), np.abs(result.fat)) > 2 * top)


def implausible():
    for snr in (10, 20, 30):
        data = phantom.make_slice((96, 96), protocol=LOW_FIELD, snr=snr, seed=4)
        for fit in FITS:
            result = orvex.separate(data.images, LOW_FIELD, options=RegularizedOptions(amplitudes=fit),
                                    progress=False)
            bad = implausible_voxels(result, data.images)
            phase = np.abs(np.angle(result.water[bad] * np.conj(result.fat[bad]), deg=True))
            error = np.abs(result.pdff - data.truth.pdff)[data.truth.mask]
            print(f"SNR {snr:3d} {fit:13s} implausible {bad.sum():4d} (median phase W-F "
                  f"{np.median(phase) if phase.size else float('nan'):5.0f} deg, median R2* "
                  f"{np.median(result.r2star[bad]) if bad.any() else float('nan'):5.0f} 1/s)  PDFF error median "
                  f"{np.median(error):5.2f} p95 {np.percentile(error, 95):6.2f} points")


def noise(draws: int = 30):
    for label, acquisition in PROTOCOLS.items():
        for snr in (10, 30, 50):
            clean = phantom.make_slice((48, 48), protocol=acquisition, snr=np.inf)
            truth = clean.truth
            bounds = {model: uncertainty.cramer_rao_sd(truth.water, truth.fat, truth.r2star, truth.fieldmap,
                                                       1.0 / snr, acquisition, clean.fat_spectrum, model)["pdff_sd"]
                      for model in ("complex", "common_phase")}
            estimates = {fit: [] for fit in FITS}
            for seed in range(draws):
                data = phantom.make_slice((48, 48), protocol=acquisition, snr=snr, seed=100 + seed)
                for fit in FITS:
                    estimates[fit].append(orvex.separate(data.images, acquisition,
                                                         options=RegularizedOptions(amplitudes=fit),
                                                         progress=False, workers=1).pdff)
            print(f"{label}, SNR {snr}")
            for tissue, region in truth.regions.items():
                inner = region & np.all([np.roll(region, shift, axis) for shift in (-1, 1) for axis in (0, 1)], axis=0)
                if inner.sum() < 4:
                    continue
                cells = []
                for fit in FITS:
                    stack = np.array(estimates[fit])[:, inner]
                    bias = np.mean(stack, axis=0) - truth.pdff[inner]
                    cells.append(f"{np.sqrt(np.mean(bias ** 2)):5.2f} / {np.sqrt(np.mean(np.var(stack, axis=0))):5.2f}")
                crb = [np.sqrt(np.mean(bounds[model][inner] ** 2)) for model in ("complex", "common_phase")]
                print(f"  {tissue:18s} free {cells[0]}   common {cells[1]}   CRB complex {crb[0]:5.2f} "
                      f"common {crb[1]:5.2f}")


def case17():
    import scipy.io
    record = scipy.io.loadmat(ROOT.parent / "shared" / "data" / "ismrm2012_case17.mat")["imDataParams"][0, 0]
    images = record["images"][:, :, :, 0, :].astype(np.complex128)
    reference, scored = record["ref"], record["eval_mask"] > 0
    acquisition = Acquisition(tuple(record["TE"].ravel()), float(np.ravel(record["FieldStrength"])[0]), True)
    for fit in FITS:
        for labelling in ("3d", "2d"):
            result = orvex.separate(images, acquisition, progress=False,
                                    options=RegularizedOptions(amplitudes=fit, labelling=labelling))
            balance = np.abs(result.fat) / np.maximum(np.abs(result.water) + np.abs(result.fat), 1e-300)
            scores = [[10000 * np.mean(np.abs(fraction[:, :, z][scored[:, :, z]] - reference[:, :, z][scored[:, :, z]])
                                       < 0.1) for z in range(images.shape[2])]
                      for fraction in (result.pdff / 100, balance)]
            print(f"{fit:13s} {labelling}: PDFF map {[round(s) for s in scores[0]]} mean {np.mean(scores[0]):.0f};"
                  f" |F|/(|W|+|F|) mean {np.mean(scores[1]):.0f}; median pdff_sd "
                  f"{np.nanmedian(result.pdff_sd[result.mask]):.2f}")


def timing(repeat: int = 5):
    for label, acquisition in (("3 T, 6 echoes", PROTOCOLS["3 T, 6 echoes"]), ("0.35 T, 6 echoes", LOW_FIELD)):
        data = phantom.make_slice((256, 256), protocol=acquisition, snr=30, seed=1)
        best = {}
        for _ in range(repeat):
            for fit in FITS:
                begin = time.perf_counter()
                orvex.separate(data.images, acquisition, options=RegularizedOptions(amplitudes=fit), progress=False,
                               workers=1)
                best[fit] = min(best.get(fit, np.inf), time.perf_counter() - begin)
        print(f"{label}: free {best['free_phase']:.3f} s, common phase {best['common_phase']:.3f} s, ratio "
              f"{best['common_phase'] / best['free_phase']:.3f}")


if __name__ == "__main__":
    for name in sys.argv[1:] or ["implausible", "noise", "case17", "timing"]:
        globals()[name]()
