"""Runs one water-fat separation in a fresh process, for the side-by-side comparison (peer_comparison.py).

    PYTHON bench/peer_run.py {orvex,peer} INPUT.npz OUTPUT.npz

INPUT holds `images` (nx, ny, nz, n_echoes) complex, `te_s`, `field_strength_t`, `fat_ppm` (relative to
water) and `fat_amplitudes`, `voxel_size_mm`. OUTPUT receives `water` and `fat` (nx, ny, nz), `seconds`
(wall clock of the separation call alone) and `baseline_rss_kib` (this process's resident size just before
the call, after the imports and the data). The caller samples the resident size of the whole process tree
during the run, so memory held by worker processes counts too.

`peer` runs mri-fatwater (multi-scale QPBO graph cuts, Berglund & Skorpil, MRM 2017;78:941), a different
method installed in its own virtual environment (Python >= 3.12); this script is then run by that
environment's interpreter and imports nothing from Orvex. Its default algorithm settings are used (the
package's configs/algoParams.yml), with water at 4.7 ppm. It modifies its input array, so it gets a copy.
`orvex` runs `orvex.separate` with its defaults.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

WATER_PPM = 4.7  # the peer's spectra are absolute chemical shifts; ours are relative to water


def resident_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def run_peer(case) -> tuple:
    import yaml
    import mri_fatwater
    from mri_fatwater import fatwater

    algo = yaml.safe_load((Path(mri_fatwater.__file__).parent / "configs" / "algoParams.yml").read_text())
    algo["output"] = ["wat", "fat"]
    data = np.ascontiguousarray(np.moveaxis(case["images"], -1, 0)).astype(np.complex64)  # echoes first
    data_params = {"B0": float(case["field_strength_t"]), "t": [float(t) for t in case["te_s"]],
                   "voxelsize": [float(v) for v in case["voxel_size_mm"]]}
    model_params = {"watCS": WATER_PPM, "fatCS": [WATER_PPM + float(p) for p in case["fat_ppm"]],
                    "relAmps": [float(a) for a in case["fat_amplitudes"]]}
    baseline = resident_kib()
    start = time.perf_counter()
    result = fatwater.separate(data=data.copy(), data_params=data_params, algo_params=algo,
                               model_params=model_params)
    seconds = time.perf_counter() - start
    return np.asarray(result["wat"]), np.asarray(result["fat"]), seconds, baseline


def run_orvex(case) -> tuple:
    import orvex
    from orvex.core.acquisition import Acquisition, FatSpectrum

    acquisition = Acquisition(te_s=tuple(float(t) for t in case["te_s"]),
                              field_strength_t=float(case["field_strength_t"]))
    fat = FatSpectrum(ppm=tuple(float(p) for p in case["fat_ppm"]),
                      relative_amplitudes=tuple(float(a) for a in case["fat_amplitudes"]))
    images = case["images"]
    options = orvex.RegularizedOptions(fat=fat)
    orvex.separate(images[:4, :4], acquisition, options=options, progress=False)  # loads the library first
    baseline = resident_kib()
    start = time.perf_counter()
    result = orvex.separate(images, acquisition, options=options, progress=False)
    seconds = time.perf_counter() - start
    return result.water, result.fat, seconds, baseline


def main() -> None:
    tool, source, target = sys.argv[1:4]
    with np.load(source) as stored:
        case = {name: stored[name] for name in stored.files}
    water, fat, seconds, baseline = (run_peer if tool == "peer" else run_orvex)(case)
    shape = case["images"].shape[:3]
    np.savez(target, water=np.reshape(water, shape), fat=np.reshape(fat, shape), seconds=seconds,
             baseline_rss_kib=baseline)


if __name__ == "__main__":
    main()
