"""Bipolar readouts, measured: recovery of a known polarity phase, false alarms of the detection on clean
monopolar data, ISMRM 2012 case 17 and the shared bipolar phantom (the figures of docs/accuracy.md,
"Bipolar readouts"). Not a test: prints tables, writes PNG overviews to --figures.

    build-venv/bin/python bench/bipolar_accuracy.py [--data /work/shared/data] [--figures DIR] [--quick]
"""

from __future__ import annotations

import argparse
import time
from dataclasses import replace
from pathlib import Path

import numpy as np

import orvex
from orvex import io
from orvex.core import model
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM, Acquisition
from orvex.methods import bipolar
from orvex.synthetic import phantom

CONSTANT_RAD, SLOPE_RAD_PER_VOXEL = 0.4, 0.02
PROTOCOLS = {
    "3 T, 4 echoes, 1.0 ms": Acquisition.uniform(4, 1.2e-3, 1.0e-3, 3.0),
    "3 T, 6 echoes, 1.0 ms": Acquisition.uniform(6, 1.2e-3, 1.0e-3, 3.0),
    "3 T, 12 echoes, 0.9 ms": Acquisition.uniform(12, 1.1e-3, 0.9e-3, 3.0),
    "1.5 T, 4 echoes, 2.0 ms": Acquisition.uniform(4, 1.6e-3, 2.0e-3, 1.5),
    "1.5 T, 8 echoes, 1.6 ms": Acquisition.uniform(8, 1.6e-3, 1.6e-3, 1.5),
    "1.5 T, 16 echoes, 1.44 ms": Acquisition.uniform(16, 2.26e-3, 1.44e-3, 1.5),
    "1.5 T, 3 echoes, 1.6 ms": Acquisition.uniform(3, 1.6e-3, 1.6e-3, 1.5),
    "1.5 T, 3 echoes, 3.2 ms": Acquisition.uniform(3, 2.87e-3, 3.2e-3, 1.5),  # case 17's
}


def theta_along_first_axis(shape) -> np.ndarray:
    return CONSTANT_RAD + SLOPE_RAD_PER_VOXEL * np.arange(shape[0], dtype=float)[:, None] * np.ones(shape[1])


def agreement(pdff, reference, tissue) -> float:
    return float(np.mean(np.abs(pdff - reference)[tissue] <= 2.0))


def recovery(quick: bool) -> None:
    print("recovery: theta = 0.4 rad + 0.02 rad/voxel along x (and ratio 1.05 in the second rows), 128 x 128")
    print(f"{'protocol':28s} {'SNR':>4s} {'ratio':>5s} {'dc rad':>8s} {'ds rad/vx':>10s} {'d ratio':>8s} "
          f"{'PDFF<=2 corr':>12s} {'uncorr':>7s} {'s':>5s}")
    for name, acquisition in PROTOCOLS.items():
        for snr in (10, 30) if quick else (10, 30, 100):
            for ratio in (1.0, 1.05):
                data = phantom.make_slice((128, 128), protocol=acquisition, snr=snr, seed=11)
                images = bipolar.add(data.images, theta_along_first_axis(data.images.shape), ratio)
                clean = orvex.separate(data.images, acquisition, progress=False).pdff
                begin = time.perf_counter()
                result = orvex.separate(images, replace(acquisition, readout="bipolar"), progress=False)
                seconds = time.perf_counter() - begin
                raw = orvex.separate(images, acquisition, progress=False).pdff
                found, tissue = result.bipolar, data.truth.mask
                print(f"{name:28s} {snr:4d} {ratio:5.2f} {found.constant_rad - CONSTANT_RAD:+8.4f} "
                      f"{found.slope_rad_per_voxel - SLOPE_RAD_PER_VOXEL:+10.6f} {found.amplitude_ratio - ratio:+8.4f} "
                      f"{agreement(result.pdff, clean, tissue):12.4f} {agreement(raw, clean, tissue):7.3f} "
                      f"{seconds:5.2f}")


def false_alarms(quick: bool) -> None:
    print("\ndetection statistic (RMS alternating phase, rad) on clean monopolar slices and with the error added")
    seeds = range(3) if quick else range(10)
    for name, acquisition in PROTOCOLS.items():
        clean_values, bipolar_values = [], []
        for snr in (5, 10, 30, 100, 200):
            for seed in seeds:
                for spectrum_scale in (1.0, 0.3):  # the slice's fat, and 30 % of it
                    data = phantom.make_slice((96, 96), protocol=acquisition, snr=snr, seed=seed)
                    images = data.images
                    if spectrum_scale != 1.0:
                        images = _less_fat(data, acquisition, spectrum_scale, snr, seed)
                    clean = bipolar.evidence([images], acquisition, DEFAULT_FAT_SPECTRUM)
                    bad = bipolar.evidence([bipolar.add(images, theta_along_first_axis(images.shape))], acquisition,
                                           DEFAULT_FAT_SPECTRUM)
                    clean_values.append((clean.rms_rad, clean.likelihood_ratio, clean.looks_bipolar))
                    bipolar_values.append((bad.rms_rad, bad.likelihood_ratio, bad.looks_bipolar))
        clean_values, bipolar_values = np.array(clean_values), np.array(bipolar_values)
        print(f"{name:28s} clean: RMS max {clean_values[:, 0].max():.4f}, 99th pct "
              f"{np.percentile(clean_values[:, 0], 99):.4f}; warned {int(clean_values[:, 2].sum())} of "
              f"{len(clean_values)}; bipolar: RMS min {bipolar_values[:, 0].min():.3f}, ratio min "
              f"{bipolar_values[:, 1].min():.3g}, warned {int(bipolar_values[:, 2].sum())} of {len(bipolar_values)}")
    # Smaller errors: the detection's reach (the constant alone, no slope), 6 echoes at 3 T, SNR 30.
    acquisition = PROTOCOLS["3 T, 6 echoes, 1.0 ms"]
    data = phantom.make_slice((96, 96), protocol=acquisition, snr=30, seed=1)
    for constant in (0.02, 0.05, 0.08, 0.1, 0.2):
        images = bipolar.add(data.images, np.full(data.images.shape[:2], constant))
        clean = orvex.separate(data.images, acquisition, progress=False).pdff
        raw = orvex.separate(images, acquisition, progress=False).pdff
        found = bipolar.evidence([images], acquisition, DEFAULT_FAT_SPECTRUM)
        print(f"  constant {constant:.2f} rad: RMS {found.rms_rad:.3f}, ratio {found.likelihood_ratio:.3g}, warned "
              f"{found.looks_bipolar}; uncorrected PDFF within 2 points of clean in "
              f"{agreement(raw, clean, data.truth.mask):.3f} of tissue")


def _less_fat(data, acquisition, scale, snr, seed):
    truth = data.truth
    water = truth.water + (1 - scale) * truth.fat
    images = model.echo_signal(water, scale * truth.fat, truth.r2star, truth.fieldmap, acquisition,
                                     DEFAULT_FAT_SPECTRUM)
    rng = np.random.default_rng(seed + 1000)
    return images + (rng.standard_normal(images.shape) + 1j * rng.standard_normal(images.shape)) / snr


def case17(data_dir: Path) -> None:
    import scipy.io

    path = data_dir / "ismrm2012_case17.mat"
    if not path.exists():
        print("\ncase 17 absent")
        return
    dataset = io.read(path)
    fields = scipy.io.loadmat(path)["imDataParams"][0, 0]
    reference, scored = fields["ref"], fields["eval_mask"] > 0

    def score(pdff):
        return 10000 * np.mean(np.abs(pdff / 100 - reference)[scored] < 0.1)

    images = dataset.images
    bad = bipolar.add(images, theta_along_first_axis(images.shape)[:, :, None])
    clean = orvex.separate(images, dataset.acquisition, progress=False)
    corrected = orvex.separate(bad, replace(dataset.acquisition, readout="bipolar"), progress=False)
    raw = orvex.separate(bad, dataset.acquisition, progress=False)
    on_clean = bipolar.estimate([images[:, :, z] for z in range(images.shape[2])], dataset.acquisition,
                                DEFAULT_FAT_SPECTRUM)
    print(f"\ncase 17 (3 echoes): score clean {score(clean.pdff):.0f}, with the error {score(raw.pdff):.0f}, "
          f"readout bipolar {score(corrected.pdff):.0f}; estimate {corrected.bipolar.note}")
    print(f"  the estimate on the clean data: {on_clean.note}")
    found = bipolar.evidence([images[:, :, z] for z in range(images.shape[2])], dataset.acquisition,
                             DEFAULT_FAT_SPECTRUM)
    warned = bipolar.evidence([bad[:, :, z] for z in range(bad.shape[2])], dataset.acquisition, DEFAULT_FAT_SPECTRUM)
    print(f"  detection on the clean data: RMS {found.rms_rad:.3f} rad, likelihood ratio "
          f"{found.likelihood_ratio:.3g}, warned {found.looks_bipolar}; with the error: RMS {warned.rms_rad:.3f}, "
          f"ratio {warned.likelihood_ratio:.3g}, warned {warned.looks_bipolar}")


def bipolar_phantom(data_dir: Path, figures: Path) -> None:
    import scipy.io

    from orvex.io.plotting import plot_result

    path = data_dir / "phantom_16echo_bipolar.mat"
    if not path.exists():
        print("\nphantom absent")
        return
    contents = scipy.io.loadmat(path)
    images = contents["data"].astype(np.complex128)
    acquisition = Acquisition(contents["te"].ravel(), float(contents["Tesla"].ravel()[0]), "auto")
    figures.mkdir(parents=True, exist_ok=True)
    print(f"\nbipolar phantom: statistic as delivered "
          f"{bipolar.evidence([images], acquisition, DEFAULT_FAT_SPECTRUM).rms_rad:.3f} rad")
    for readout in ("monopolar", "bipolar"):
        result = orvex.separate(images, replace(acquisition, readout=readout), progress=False)
        plot_result(result, figures / f"phantom_{readout}.png", caption=f"bipolar phantom, readout {readout}")
        inside = result.mask & (np.abs(result.water) + np.abs(result.fat) > 0.2 * np.percentile(
            np.abs(result.water) + np.abs(result.fat), 99))
        histogram = np.histogram(result.pdff[inside], bins=(0, 10, 20, 30, 40, 60, 70, 80, 90, 101))[0]
        print(f"  {readout}: {result.precession.note}")
        if result.bipolar is not None:
            print(f"  {result.bipolar.note}")
            after = bipolar.evidence([result.bipolar.apply(images)], replace(acquisition, precession_clockwise=
                                                                              result.precession.clockwise),
                                     DEFAULT_FAT_SPECTRUM)
            print(f"  statistic after the correction {after.rms_rad:.3f} rad")
        print(f"  PDFF histogram of bright voxels (0-10-20-30-40-60-70-80-90-100 %): {histogram.tolist()}, "
              f"share 40-60 %: {histogram[4] / max(histogram.sum(), 1):.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data", type=Path, default=Path("/work/shared/data"))
    parser.add_argument("--figures", type=Path, default=Path("build-bipolar-figures"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    recovery(args.quick)
    false_alarms(args.quick)
    case17(args.data)
    bipolar_phantom(args.data, args.figures)


if __name__ == "__main__":
    main()
