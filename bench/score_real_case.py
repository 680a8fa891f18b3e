"""Scores and times the whole-image reconstructions on a real case and on the hard synthetic set.

    PYTHONPATH=python python3 bench/score_real_case.py [--lib build/liborvex.so] [--data ismrm2012_case17.mat]

Methods compared on the same records:
  * ``table``: the table-driven reconstruction ``VARPRO_LUT``;
  * ``per-voxel``: ``orvex_separate_regularized`` with smoothness_weight 0, i.e. each voxel's own best
    residual minimum over one aliasing period, no spatial step;
  * ``regularized``: ``orvex_separate_regularized`` with its default settings.

Real case (a MATLAB file with struct ``imDataParams``: images (nx, ny, slices, coils, echoes), TE,
FieldStrength, PrecessionIsClockwise, ref, eval_mask): score per slice = 10,000 x the share of eval_mask
voxels with |PDFF - ref| < 0.1, PDFF = |F| / (|W| + |F|). Hard set (python/orvex/hard_cases.py): the share of
swapped voxels (swap_share), the semi-synthetic cases on the real case's second-slice magnitudes and
reference fat fraction. Time: seconds per slice, best of --repeat runs, on the 101 x 101 real slices
(wall-clock) and on a 256 x 256 synthetic slice (wall-clock and CPU: the CPU time is steadier on a loaded
machine).

The table-driven reconstruction works on the complex conjugate of the stored images (its model precesses the
other way); data stored "as given" (PrecessionIsClockwise = 1) are therefore handed to it conjugated, so that
both methods see the same signal.
"""

from __future__ import annotations

import argparse
import ctypes
import time
from pathlib import Path

import numpy as np

from orvex import hard_cases
from orvex._lib import AlgoParams, ImDataParams, LutOutParams

ROOT = Path(__file__).resolve().parents[1]
PLANES = ("r2starmap", "fm", "mask", "wat_r", "fat_r", "wat_i", "fat_i")


class RegularizedParams(ctypes.Structure):
    _fields_ = [("smoothness_weight", ctypes.c_double), ("fm_samples", ctypes.c_int32),
                ("max_candidates", ctypes.c_int32), ("max_sweeps", ctypes.c_int32), ("threads", ctypes.c_int32)]


def records(images, te_s, field_strength_t, precession, fat_ppm, fat_amp, period_hz, args):
    """Image, algorithm and output records over Fortran-ordered copies of images (nx, ny, n_echoes)."""
    nx, ny, n = images.shape
    real = np.asfortranarray(images.real, dtype=np.float64)
    imag = np.asfortranarray(images.imag, dtype=np.float64)
    im = ImDataParams()
    im.te[:n] = [float(t) for t in te_s]
    im.nTE, im.field_strength, im.precession_clockwise = n, field_strength_t, precession
    im.images_r = real.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    im.images_i = imag.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    im.nx, im.ny = nx, ny
    algo = AlgoParams()
    algo.water_amp[0] = 1.0
    algo.n_fat_peaks = len(fat_ppm)
    algo.fat_freq_ppm[:len(fat_ppm)] = list(fat_ppm)
    algo.fat_amp[:len(fat_amp)] = list(fat_amp)
    algo.fm_grid_min, algo.fm_grid_max, algo.fm_grid_n = -period_hz / 2, period_hz / 2, args.lut_fm_n
    algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n = 0.0, args.r2_max, args.r2_n
    algo.mu, algo.mask_threshold, algo.downsample_factor = args.lut_mu, args.mask_threshold, args.lut_factor
    planes = {k: np.zeros((nx, ny), order="F") for k in PLANES}
    out = LutOutParams(**{k: v.ctypes.data_as(ctypes.POINTER(ctypes.c_double)) for k, v in planes.items()})
    return im, algo, out, planes, (real, imag)


class quiet_stdout:
    """Sends the process's standard output (the table-driven method's progress lines) to /dev/null."""

    def __enter__(self):
        import os
        import sys
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        import os
        os.dup2(self.saved, 1)
        os.close(self.saved)


def reconstruct(lib, method, images, te_s, b0, precession, args, fat_ppm=hard_cases.FAT_PPM,
                fat_amp=hard_cases.FAT_AMP):
    """PDFF map (nx, ny), field map and the best wall-clock and CPU times (s) of --repeat runs."""
    period = hard_cases.aliasing_period_hz(te_s)
    if method == "table":  # hand the table-driven method the conjugate so it sees the data as given
        images = np.conj(images) if precession > 0 else images
    im, algo, out, planes, keep = records(images, te_s, b0, precession, fat_ppm, fat_amp, period, args)
    settings = RegularizedParams()
    lib.orvex_regularized_defaults(ctypes.byref(settings))
    if method == "per-voxel":
        settings.smoothness_weight = 0.0
    best, best_cpu = np.inf, np.inf
    for _ in range(args.repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        if method == "table":
            with quiet_stdout():
                lib.VARPRO_LUT(ctypes.byref(im), ctypes.byref(algo), ctypes.byref(out))
        else:
            lib.orvex_separate_regularized(ctypes.byref(im), ctypes.byref(algo), ctypes.byref(settings),
                                           ctypes.byref(out))
        best = min(best, time.perf_counter() - start)
        best_cpu = min(best_cpu, time.process_time() - start_cpu)
    error = lib.orvex_last_error()
    if error:
        raise RuntimeError(error.decode())
    water = planes["wat_r"] + 1j * planes["wat_i"]
    fat = planes["fat_r"] + 1j * planes["fat_i"]
    return hard_cases.fat_fraction(water, fat), planes["fm"], best, best_cpu


def load_case(path):
    import scipy.io
    d = scipy.io.loadmat(path)["imDataParams"][0, 0]
    images = d["images"][:, :, :, 0, :].astype(np.complex128)  # x, y, slice, echo (first coil)
    return (images, d["TE"].ravel().astype(float), float(np.ravel(d["FieldStrength"])[0]),
            float(np.ravel(d["PrecessionIsClockwise"])[0]), d["ref"], d["eval_mask"] > 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", default=str(ROOT / "build-reg" / "liborvex.so"))
    ap.add_argument("--data", default=str(ROOT.parent / "shared" / "data" / "ismrm2012_case17.mat"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--mask-threshold", type=float, default=0.0)
    ap.add_argument("--r2-max", type=float, default=500.0)
    ap.add_argument("--r2-n", type=int, default=21)
    ap.add_argument("--lut-fm-n", type=int, default=101)
    ap.add_argument("--lut-mu", type=float, default=10.0)
    ap.add_argument("--lut-factor", type=int, default=1)
    args = ap.parse_args()
    lib = ctypes.CDLL(args.lib)
    lib.orvex_last_error.restype = ctypes.c_char_p
    methods = ("table", "per-voxel", "regularized")

    images, te, b0, precession, ref, eval_mask = load_case(args.data)
    print(f"Real case {Path(args.data).name}: score per slice (time per slice, s)")
    print("slice  " + "  ".join(f"{m:>22s}" for m in methods))
    for s in range(images.shape[2]):
        cells = []
        for m in methods:
            pdff, _, seconds, _ = reconstruct(lib, m, images[:, :, s, :], te, b0, precession, args)
            e = eval_mask[:, :, s]
            score = 10000 * np.mean(np.abs(pdff[e] - ref[:, :, s][e]) < 0.1)
            cells.append(f"{score:8.1f} ({seconds:6.3f} s)")
        print(f"{s:5d}  " + "  ".join(f"{c:>22s}" for c in cells))

    print("\nHard set: share of swapped voxels, %")
    cases = hard_cases.synthetic_cases() + hard_cases.semi_synthetic_cases(np.abs(images[:, :, 1, 0]), ref[:, :, 1])
    print(f"{'case':30s}" + "".join(f"{m:>14s}" for m in methods))
    for case in cases:
        row = [100 * hard_cases.swap_share(reconstruct(lib, m, case.images, case.te_s, case.field_strength_t,
                                                       1.0, args)[0], case) for m in methods]
        print(f"{case.name:30s}" + "".join(f"{v:14.2f}" for v in row))

    print("\nTime per 256 x 256 slice (3 echoes): wall-clock and CPU, s")
    big = hard_cases.synthetic_cases(shape=(256, 256))[0]
    for m, factor in (("table", 1), ("table", 2), ("per-voxel", 1), ("regularized", 1)):
        args.lut_factor = factor
        pdff, _, seconds, cpu = reconstruct(lib, m, big.images, big.te_s, big.field_strength_t, 1.0, args)
        label = f"{m} (factor {factor})" if m == "table" else m
        print(f"{label:20s} {seconds:8.3f} {cpu:8.3f}   swap share {100 * hard_cases.swap_share(pdff, big):.2f} %")


if __name__ == "__main__":
    main()
