"""Peak resident memory of one `orvex.separate` call on a large slice, in a fresh process.

Run as a script: ``python peak_memory.py METHOD NX NY N_ECHOES``; prints one JSON object. Steps:

1. import numpy and orvex and load the library: the process's baseline resident size (VmRSS);
2. build the complex input (nx, ny, n_echoes) of the synthetic slice, then reset the kernel's peak counter
   (writing "5" to /proc/self/clear_refs sets VmHWM to the current resident size);
3. call `orvex.separate` once and read VmHWM.

Reported: the input's size, and the peak minus the baseline, which counts the input itself, every copy
the Python layer makes and the library's working storage. A ratio of 1 would mean no memory beyond the
input. Without the reset (older kernels) the peak would include the input's construction, so the script
says whether the reset worked.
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


def main() -> None:
    method, nx, ny, n_echoes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    import numpy as np

    import orvex
    from orvex.native import binding
    from orvex.synthetic import phantom
    from orvex.core.acquisition import Acquisition

    binding.regularized_defaults()  # loads the shared library
    baseline = status_kib("VmRSS")
    acquisition = Acquisition.uniform(n_echoes, first_te_s=1.2e-3, echo_spacing_s=1.0e-3, field_strength_t=3.0)
    images = phantom.make_slice((nx, ny), protocol=acquisition, snr=30.0).images
    with_input = status_kib("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        reset = True
    except OSError:
        reset = False
    orvex.separate(images, acquisition, method=method, progress=False)
    peak = status_kib("VmHWM")
    report = {"method": method, "input_mib": images.nbytes / 2**20, "baseline_mib": baseline / 1024,
              "with_input_mib": with_input / 1024, "peak_mib": peak / 1024,
              "peak_over_baseline_mib": (peak - baseline) / 1024, "peak_reset": reset}
    print(json.dumps(report))


if __name__ == "__main__":
    main()
