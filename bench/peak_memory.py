"""Peak resident memory of one `orvex.separate` call on a large slice or volume, in a fresh process.

Run as a script: ``python peak_memory.py METHOD NX NY N_ECHOES [NZ]``; prints one JSON object. Steps:

1. import numpy and orvex and load the library: the process's baseline resident size (VmRSS);
2. build the complex input: (nx, ny, n_echoes) complex128 of the synthetic slice, or with NZ a volume
   (nx, ny, nz, n_echoes) of NZ such slices (one noise seed each) in complex64, as scanners' files hold
   them; then reset the kernel's peak counter (writing "5" to /proc/self/clear_refs sets VmHWM to the
   current resident size);
3. call `orvex.separate` once and read VmHWM.

Reported: the input's size, and the peak minus the baseline, which counts the input itself, every copy
the Python layer makes and the library's working storage. A ratio of 1 would mean no memory beyond the
input. Without the reset (older kernels) the peak would include the input's construction, so the script
says whether the reset worked. Around the whole-image library call itself the peak counter is reset once
more: its growth over the resident size before the call, divided by the voxels the call solved, is the
library's working storage per masked voxel (with the output planes it fills at the end, 7 doubles per
voxel of the grid).
"""

from __future__ import annotations

import json
import sys


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def main() -> None:
    method, nx, ny, n_echoes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    nz = int(sys.argv[5]) if len(sys.argv) > 5 else None
    import numpy as np

    import orvex
    from orvex.native import binding
    from orvex.synthetic import phantom
    from orvex.core.acquisition import Acquisition

    binding.regularized_defaults()  # loads the shared library
    baseline = status_kib("VmRSS")
    acquisition = Acquisition.uniform(n_echoes, first_te_s=1.2e-3, echo_spacing_s=1.0e-3, field_strength_t=3.0)
    if nz is None:
        images = phantom.make_slice((nx, ny), protocol=acquisition, snr=30.0).images
    else:
        images = np.empty((nx, ny, nz, n_echoes), dtype=np.complex64)
        for z in range(nz):
            images[:, :, z] = phantom.make_slice((nx, ny), protocol=acquisition, snr=30.0, seed=z).images
    with_input = status_kib("VmRSS")
    calls, peaks = [], []  # each reset inside the run first records the peak reached so far

    def measured(*arguments, **keywords):
        peaks.append(status_kib("VmHWM"))
        before = status_kib("VmRSS")
        reset_peak()
        summary = solve_call(*arguments, **keywords)
        calls.append({"growth_kib": status_kib("VmHWM") - before, "voxels": summary.voxels_solved})
        return summary

    solve_call = binding.solve_call
    binding.solve_call = measured
    reset = reset_peak()
    orvex.separate(images, acquisition, method=method, progress=False)
    peak = max([status_kib("VmHWM"), *peaks])
    largest = max(calls, key=lambda call: call["growth_kib"])
    report = {"method": method, "input_mib": images.nbytes / 2**20, "baseline_mib": baseline / 1024,
              "with_input_mib": with_input / 1024, "peak_mib": peak / 1024,
              "peak_over_baseline_mib": (peak - baseline) / 1024, "peak_reset": reset,
              "library_call_growth_mib": largest["growth_kib"] / 1024,
              "library_bytes_per_masked_voxel": 1024 * largest["growth_kib"] / max(largest["voxels"], 1),
              "masked_voxels": largest["voxels"]}
    print(json.dumps(report))


if __name__ == "__main__":
    main()
