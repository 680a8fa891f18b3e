"""Scores the default separation on a real case and on the hard synthetic set, and times it against a
baseline build of the library in the same run.

    PYTHONPATH=python python3 bench/score_real_case.py [--lib build/liborvex.so]
        [--baseline-lib old/liborvex.so] [--data ismrm2012_case17.mat]

Real case (a MATLAB file with struct ``imDataParams``: images (nx, ny, slices, coils, echoes), TE,
FieldStrength, PrecessionIsClockwise, ref, eval_mask): score per slice = 10,000 x the share of eval_mask
voxels with |PDFF - ref| < 10 points, through `orvex.separate` with
  * ``default``: the defaults (noise-based mask, the volume labelled in 3-D);
  * ``2d``: slice by slice;
  * ``all voxels``: every voxel reconstructed (mask of ones);
  * ``0.02 threshold``: the former default mask (2 % of the largest echo energy), slice by slice.
Hard set (`orvex.synthetic.hard_cases`): share of swapped voxels of the default, the semi-synthetic cases on
the real case's second slice; the hard volumes per slice, labelled in 3-D and each slice alone (the
semi-synthetic one on the real case's slices 1 to 3; the abdominal stress volumes). Scores come from the library of the imported package; --lib is the build whose
time is measured (the same library, normally). Time (wall-clock, best of --repeat, one thread): the regularised entry point of --lib
and of --baseline-lib on the same records, per 101 x 101 real slice and per 256 x 256 synthetic slice, as
a ratio; the Python noise mask per slice; and the volume entry point against the slices one by one.
"""

from __future__ import annotations

import argparse
import ctypes
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]


def load_case(path):
    import scipy.io
    d = scipy.io.loadmat(path)["imDataParams"][0, 0]
    images = d["images"][:, :, :, 0, :].astype(np.complex128)  # x, y, slice, echo (first coil)
    return (images, d["TE"].ravel().astype(float), float(np.ravel(d["FieldStrength"])[0]),
            float(np.ravel(d["PrecessionIsClockwise"])[0]), d["ref"], d["eval_mask"] > 0)


def score(pdff_percent, ref, scored):
    return 10000 * np.mean(np.abs(pdff_percent[scored] / 100 - ref[scored]) < 0.1)


def best_time(call, repeat):
    best = np.inf
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def regularized_call(lib, images, acquisition, nz=None):
    """A closure that calls the regularised entry point (volume entry point when nz is given) of `lib` on
    images (nx, ny[, nz], n_echoes), all voxels in the mask."""
    from orvex.native import binding
    from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM
    real = np.asfortranarray(images.real)
    imag = np.asfortranarray(images.imag)
    record = binding.image_record(acquisition.te_s, acquisition.field_strength_t, 1.0, real, imag)
    algo = binding.algo_record(DEFAULT_FAT_SPECTRUM.ppm, DEFAULT_FAT_SPECTRUM.relative_amplitudes)
    algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n, algo.mask_threshold = 0.0, 500.0, 21, 0.0
    out, _ = binding.whole_image_outputs(images.shape[0], images.shape[1], nz)
    if nz is None:
        return lambda: lib.orvex_separate_regularized(ctypes.byref(record), ctypes.byref(algo), None,
                                                      ctypes.byref(out))
    volume = binding.VolumeParams(nz=nz)
    volume.voxel_size_mm[:] = [1.0, 1.0, 1.0]
    return lambda: lib.orvex_separate_regularized_volume(ctypes.byref(record), ctypes.byref(algo), None,
                                                         ctypes.byref(volume), ctypes.byref(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", default=str(ROOT / "build" / "liborvex.so"))
    ap.add_argument("--baseline-lib", default=None)
    ap.add_argument("--data", default=str(ROOT.parent / "shared" / "data" / "ismrm2012_case17.mat"))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    from orvex import RegularizedOptions, separate
    from orvex.synthetic import hard_cases
    from orvex.core.acquisition import Acquisition
    from orvex.methods.masking import noise_mask
    from orvex.quality.noise import noise_variance

    images, te, b0, precession, ref, scored = load_case(args.data)
    acquisition = Acquisition(te_s=tuple(te), field_strength_t=b0, precession_clockwise=precession > 0)
    every = np.ones(images.shape[:3], bool)
    variants = {"default": {}, "2d": dict(options=RegularizedOptions(labelling="2d")), "all voxels": dict(mask=every),
                "0.02 threshold": dict(mask=every, options=RegularizedOptions(min_echo_energy_share=0.02,
                                                                             labelling="2d"))}
    print(f"Real case {Path(args.data).name}: score per slice, mean")
    for name, settings in variants.items():
        result = separate(images, acquisition, progress=False, workers=1, **settings)
        scores = [score(result.pdff[:, :, s], ref[:, :, s], scored[:, :, s]) for s in range(images.shape[2])]
        print(f"  {name:16s}" + "".join(f"{v:8.0f}" for v in scores) + f"   mean {np.mean(scores):6.0f}")

    print("\nHard set: share of swapped voxels of the default, %")
    cases = hard_cases.synthetic_cases() + hard_cases.semi_synthetic_cases(np.abs(images[:, :, 1, 0]), ref[:, :, 1])
    for case in cases:
        result = separate(case.images, case.acquisition, progress=False)
        print(f"  {case.name:34s} {100 * hard_cases.swapped_share(result.pdff, case.truth):6.2f}")

    print("\nHard volumes: share of swapped voxels per slice, %, volume call (3-D) / each slice alone")
    volumes = hard_cases.volume_cases()
    if images.shape[2] >= 4:
        volumes += hard_cases.volume_cases(np.abs(images[:, :, 1:4, 0]), ref[:, :, 1:4])
    # The held-out abdomen's geometry (157 x 256, 4 echoes): bands of 20 to 60 %, steps of 100 to 200 Hz.
    for band_share, step_hz, snr, seed in ((0.2, 150.0, 40, 0), (0.5, 150.0, 20, 1), (0.35, 200.0, 10, 0)):
        volumes.append(hard_cases.abdomen_volume(band_share, step_hz, snr, seed))
    if images.shape[2] >= 4:
        volumes.append(hard_cases.abdomen_volume(0.6, 100.0, 20, 0, np.abs(images[:, :, 1:4, 0])))
    for case in volumes:
        in_3d = separate(case.images, case.acquisition, progress=False)
        shares = []
        for z in range(case.images.shape[2]):
            truth = hard_cases.slice_of(case.truth, z)
            alone = separate(case.images[:, :, z], case.acquisition, progress=False)
            shares.append(f"{100 * hard_cases.swapped_share(in_3d.pdff[:, :, z], truth):5.2f} / "
                          f"{100 * hard_cases.swapped_share(alone.pdff, truth):5.2f}")
        print(f"  {case.name:46s} " + "   ".join(shares))

    print("\nTime per slice, s (best of %d)" % args.repeat)
    lib = ctypes.CDLL(str(Path(args.lib).resolve()))
    baseline = ctypes.CDLL(str(Path(args.baseline_lib).resolve())) if args.baseline_lib else None
    big = hard_cases.synthetic_cases(shape=(256, 256))[0]
    slices = [("case 17, slice %d" % s, images[:, :, s], acquisition) for s in range(images.shape[2])]
    for label, data, acq in slices + [("256 x 256 synthetic", big.images, big.acquisition)]:
        new = best_time(regularized_call(lib, data, acq), args.repeat)
        line = f"  {label:22s} this build {new:7.3f}"
        if baseline is not None:
            old = best_time(regularized_call(baseline, data, acq), args.repeat)
            line += f"   baseline {old:7.3f}   ratio {new / old:5.2f}"
        mask_time = best_time(lambda: noise_mask(data, noise_variance(data)), args.repeat)
        print(line + f"   noise mask {mask_time:6.3f}")
    volume = np.ascontiguousarray(images)
    in_3d = best_time(regularized_call(lib, volume, acquisition, nz=images.shape[2]), args.repeat)
    one_by_one = sum(best_time(regularized_call(lib, images[:, :, s], acquisition), args.repeat)
                     for s in range(images.shape[2]))
    print(f"  case 17 volume: 3-D labelling {in_3d / images.shape[2]:.3f} s per slice, slice by slice "
          f"{one_by_one / images.shape[2]:.3f}: ratio {in_3d / one_by_one:.2f}")


if __name__ == "__main__":
    main()
