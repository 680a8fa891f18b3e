"""Two-echo separation: accuracy on synthetic slices over echo pairs, field strengths and SNR, on the
two-echo hard cases, on the first two echoes of a real case, and its time against the three-echo call.

    PYTHONPATH=python python3 bench/two_echo.py [--data ismrm2012_case17.mat] [--seeds 3]

Synthetic: `orvex.synthetic.phantom.make_slice` (128 x 128) with each acquisition, `orvex.separate` at its defaults;
per pair and SNR the median and 95th percentile of |PDFF error| (points) over the body without the
iron-loaded spleen, the share of swapped voxels (`hard_cases.swapped_share`, spleen included: its R2* of
250 1/s is beyond what one held value stands for), and the R2* held, over --seeds noise draws. Real case:
the challenge score (10,000 x share of eval_mask voxels within 10 PDFF points) of the volume and of each
slice, at the defaults and with R2* held at fixed values. Time: wall-clock, best of 3, one thread, the
case's volume with two echoes against the same volume with its three echoes, in one run.
"""

from __future__ import annotations

import argparse
import dataclasses
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]

PAIRS = [((2.87e-3, 6.07e-3), 1.5), ((1.744e-3, 4.820e-3), 1.5), ((2.3e-3, 4.6e-3), 1.5),
         ((1.2e-3, 2.4e-3), 3.0), ((1.1e-3, 2.0e-3), 3.0), ((1.3e-3, 2.3e-3), 3.0)]
SNRS = (10, 20, 30, 50)


def synthetic_table(seeds: int) -> None:
    import orvex
    from orvex.synthetic import hard_cases, phantom

    print("| echo times (ms), field | SNR | PDFF error median / 95th pct (points) | swapped: all / without the "
          "spleen | R2* held (1/s) |")
    print("|---|---|---|---|---|")
    for te, field in PAIRS:
        acquisition = orvex.Acquisition(te, field, True)
        for snr in SNRS:
            errors, swapped, swapped_outside, held = [], [], [], []
            for seed in range(seeds):
                data = phantom.make_slice((128, 128), protocol=acquisition, snr=snr, seed=seed)
                result = orvex.separate(data.images, acquisition)
                tissue = data.truth.mask & ~data.truth.regions["spleen (iron)"]
                errors.append(np.abs(result.pdff - data.truth.pdff)[tissue])
                swapped.append(hard_cases.swapped_share(result.pdff, data.truth))
                outside = dataclasses.replace(data.truth, mask=tissue)
                swapped_outside.append(hard_cases.swapped_share(result.pdff, outside))
                held.append(result.notes[0].split("held at ")[1].split(" 1/s")[0])
            error = np.concatenate(errors)
            print(f"| {1e3 * te[0]:.3g} / {1e3 * te[1]:.4g}, {field:g} T | {snr} | {np.median(error):.1f} / "
                  f"{np.percentile(error, 95):.1f} | {100 * np.mean(swapped):.2f} / "
                  f"{100 * np.mean(swapped_outside):.2f} % | {', '.join(held)} |")


def hard_case_table() -> None:
    import orvex
    from orvex import RegularizedOptions
    from orvex.synthetic import hard_cases

    print("\n| two-echo hard case | swapped, default | swapped, voxel by voxel (smoothness 0) |")
    print("|---|---|---|")
    for case in hard_cases.two_echo_cases():
        result = orvex.separate(case.images, case.acquisition)
        alone = orvex.separate(case.images, case.acquisition, options=RegularizedOptions(smoothness_weight=0.0))
        print(f"| {case.name} | {100 * hard_cases.swapped_share(result.pdff, case.truth):.2f} % | "
              f"{100 * hard_cases.swapped_share(alone.pdff, case.truth):.1f} % |")


def real_case(path: str) -> None:
    import sys

    sys.path.insert(0, str(ROOT / "bench"))
    from score_real_case import load_case, score

    import orvex

    images, te, b0, precession, ref, scored = load_case(path)
    acquisition = orvex.Acquisition(tuple(te[:2]), b0, precession > 0)
    print(f"\n{Path(path).name}, first two echoes ({1e3 * te[0]:.3g} / {1e3 * te[1]:.3g} ms): score volume, "
          "per slice")
    variants = {"default": orvex.RegularizedOptions(), "2d": orvex.RegularizedOptions(labelling="2d")}
    variants.update({f"R2* held at {r:g}": orvex.RegularizedOptions(fixed_r2star_per_s=r)
                     for r in (0.0, 30.0, 50.0, 70.0)})
    for name, options in variants.items():
        result = orvex.separate(images[..., :2], acquisition, progress=False, workers=1, options=options)
        per_slice = [score(result.pdff[:, :, z], ref[:, :, z], scored[:, :, z]) for z in range(images.shape[2])]
        print(f"  {name:18s} {score(result.pdff, ref, scored):6.0f}  " + " ".join(f"{v:6.0f}" for v in per_slice)
              + f"   ({result.notes[0].split('(')[1].split(';')[0]})")
    three = orvex.Acquisition(tuple(te), b0, precession > 0)

    def best(call):
        times = []
        for _ in range(3):
            begin = time.perf_counter()
            call()
            times.append(time.perf_counter() - begin)
        return min(times)

    two_time = best(lambda: orvex.separate(images[..., :2], acquisition, progress=False, workers=1))
    held_time = best(lambda: orvex.separate(images[..., :2], acquisition, progress=False, workers=1,
                                            options=orvex.RegularizedOptions(fixed_r2star_per_s=50.0)))
    three_time = best(lambda: orvex.separate(images, three, progress=False, workers=1))
    print(f"  time, one thread: two echoes {two_time:.3f} s ({two_time / three_time:.2f} of three echoes), "
          f"R2* held {held_time:.3f} s ({held_time / three_time:.2f}), three echoes {three_time:.3f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=str(ROOT.parent / "shared" / "data" / "ismrm2012_case17.mat"))
    parser.add_argument("--seeds", type=int, default=3)
    args = parser.parse_args()
    if Path(args.data).exists():
        real_case(args.data)
    hard_case_table()
    synthetic_table(args.seeds)


if __name__ == "__main__":
    main()
