"""End-to-end benchmarks of the Python package against its baselines, each measured in the same process.

Every figure is a ratio of two timings taken one after the other on the same data, so that it survives a
shared, noisy machine: single-threaded work is timed in CPU time of the process (`time.process_time`, which
a busy neighbour does not inflate), and the best of a few repetitions is kept; only the volume speed-up,
which is about two threads sharing the work, is timed on the wall clock.

The raw C call is the library's entry point called through ctypes with exactly the records that the
package builds: they are captured by wrapping `orvex.native.binding.call` during one call of the Python API, then the
entry point is timed alone. Library messages on standard output are discarded while timing.

Workloads: the synthetic abdominal slice of `orvex.synthetic.phantom` (SNR 30, 3 T, echo times 1.2 ms + k x 1.0 ms),
at the sizes named in each function.
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import time

import numpy as np

import orvex
from orvex.native import binding
from orvex.synthetic import phantom
from orvex.core.acquisition import Acquisition, DEFAULT_FAT_SPECTRUM

import numpy_reference
import scipy_reference

FIELD_STRENGTH_T = 3.0


def acquisition(n_echoes: int) -> Acquisition:
    return Acquisition.uniform(n_echoes, first_te_s=1.2e-3, echo_spacing_s=1.0e-3, field_strength_t=FIELD_STRENGTH_T)


def slice_data(nx: int, ny: int, n_echoes: int, seed: int = 0):
    return phantom.make_slice((nx, ny), protocol=acquisition(n_echoes), snr=30.0, seed=seed)


@contextlib.contextmanager
def quiet_stdout():
    """Standard output (file descriptor 1, where the library prints) sent to /dev/null."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


@contextlib.contextmanager
def captured_calls():
    """The (entry point, records) of every library call made inside the block; the calls still run. The
    first call of `separate` or `fit` is its reconstruction; the quality maps' calls come after it."""
    calls = []
    original = binding.call

    def recording(name, *records, **keywords):
        calls.append((name, records))
        return original(name, *records, **keywords)

    binding.call = recording
    try:
        yield calls
    finally:
        binding.call = original


RECONSTRUCTIONS = ("orvex_separate_lut", "orvex_separate_regularized", "orvex_separate_regularized_volume",
                   "orvex_separate_regularized_fit", "orvex_fit")


def reconstruction_call(calls: list) -> tuple:
    """The (entry point, records) of the reconstruction among captured calls (the settings helper comes
    before it, the quality maps' swap margins after it)."""
    return next(call for call in calls if call[0] in RECONSTRUCTIONS)


def _best_seconds(function, repeats: int, clock) -> float:
    """Smallest time of `repeats` calls of function() on `clock`."""
    best = float("inf")
    for _ in range(repeats):
        start = clock()
        function()
        best = min(best, clock() - start)
    return best


def cpu_seconds(function, repeats: int) -> float:
    """Smallest CPU time of `repeats` calls of function()."""
    return _best_seconds(function, repeats, time.process_time)


def raw_call(name, records):
    return lambda: binding.call(name, *records)


def separate_call(data, method, workers=1):
    """orvex.separate on one slice; one thread unless said otherwise, so that captured records run on one."""
    return lambda: orvex.separate(data.images, data.acquisition, method=method, workers=workers, progress=False)


def with_threads(name: str, records: tuple, threads: int) -> tuple:
    """The captured records of a whole-image call set to run on `threads` threads."""
    if name == "orvex_separate_lut":
        return (*records[:3], threads)
    settings = binding.RegularizedParams.from_buffer_copy(records[2])  # the regularised calls' third record
    settings.threads = threads
    return (*records[:2], settings, *records[3:])


def wall_seconds(function, repeats: int) -> float:
    """Smallest wall-clock time of `repeats` calls of function()."""
    return _best_seconds(function, repeats, time.perf_counter)


def slice_threads(nx: int, ny: int, n_echoes: int, methods, repeats: int) -> dict:
    """Wall-clock seconds of the raw C call on one slice with 1 and 2 threads, interleaved, best of each, and
    beside them two independent one-thread calls of the slice run one after the other and at once
    (`independent_calls`: the speed-up the machine offers at that moment):
    {method: {1: seconds, 2: seconds, "calls_in_sequence": seconds, "calls_on_two_threads": seconds}}."""
    data = slice_data(nx, ny, n_echoes)
    result = {}
    for method in methods:
        calls = []
        for _ in range(2):  # two sets of records, so that the calls at once write to their own outputs
            with captured_calls() as captured:
                separate_call(data, method)()
            calls.append(reconstruction_call(captured))
        name, records = calls[0]
        seconds = {}
        for _ in range(repeats):
            for threads in (1, 2):
                taken = wall_seconds(raw_call(name, with_threads(name, records, threads)), 1)
                seconds[threads] = min(seconds.get(threads, float("inf")), taken)
            _keep_smallest(seconds, independent_calls(calls))
        result[method] = seconds
    return result


def separate_threads(nx: int, ny: int, n_echoes: int, repeats: int) -> dict:
    """Wall-clock seconds of `orvex.separate` (default method) on one slice with 1 and 2 workers,
    interleaved, best of each: {1: seconds, 2: seconds}. Run with numpy's BLAS free to start its threads:
    the package's own products (the sense check, from 7 echoes on a BLAS product) must not leave BLAS
    threads spinning on the cores of the library's call."""
    data = slice_data(nx, ny, n_echoes)
    seconds = {}
    for _ in range(repeats):
        for workers in (1, 2):
            start = time.perf_counter()
            orvex.separate(data.images, data.acquisition, workers=workers, progress=False)
            seconds[workers] = min(seconds.get(workers, float("inf")), time.perf_counter() - start)
    return seconds


def independent_calls(calls: list) -> dict:
    """Wall-clock seconds of two captured (name, records) one-thread calls run one after the other and on
    two Python threads at once: {"calls_in_sequence": s, "calls_on_two_threads": s}. Their ratio is the
    speed-up that perfectly independent work gets from the second core at that moment (other processes
    may hold it)."""
    start = time.perf_counter()
    for name, records in calls:
        binding.call(name, *records)
    in_sequence = time.perf_counter() - start
    threads = [threading.Thread(target=binding.call, args=(name, *records)) for name, records in calls]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {"calls_in_sequence": in_sequence, "calls_on_two_threads": time.perf_counter() - start}


def _keep_smallest(best: dict, seconds: dict) -> None:
    for key, value in seconds.items():
        best[key] = min(best.get(key, float("inf")), value)


def jittered_echo_times(nx: int, ny: int, repeats: int) -> dict:
    """CPU seconds of the regularised method (raw C call, one thread) on a 15-echo slice at 3 T with echo
    times 1.2 ms + k x 0.6186 ms, exactly uniform and as a scanner stores them (rounded to the microsecond:
    spacings of 0.618 and 0.619 ms), interleaved, best of each: {"uniform": s, "rounded": s}."""
    uniform = 1.2e-3 + 0.6186e-3 * np.arange(15)
    calls = {}
    for label, te in (("uniform", uniform), ("rounded", np.round(uniform * 1e6) / 1e6)):
        protocol = Acquisition(te_s=tuple(float(t) for t in te), field_strength_t=FIELD_STRENGTH_T)
        data = phantom.make_slice((nx, ny), protocol=protocol, snr=30.0, seed=0)
        with captured_calls() as captured:
            separate_call(data, "regularized")()
        calls[label] = reconstruction_call(captured)
    result = {label: float("inf") for label in calls}
    for _ in range(repeats):
        for label, (name, records) in calls.items():
            result[label] = min(result[label], cpu_seconds(raw_call(name, records), 1))
    return result


def whole_image(sizes, methods, repeats) -> dict:
    """CPU seconds of the raw C call per slice, the methods interleaved call by call (their ratio is a figure),
    best of `repeats`: {(method, (nx, ny, n_echoes)): seconds}."""
    times = {}
    with quiet_stdout():
        for shape in sizes:
            data = slice_data(*shape)
            calls = {}
            for method in methods:
                with captured_calls() as captured:
                    separate_call(data, method)()
                calls[method] = raw_call(*reconstruction_call(captured))
            for _ in range(repeats):
                for method, call in calls.items():
                    times[(method, shape)] = min(times.get((method, shape), float("inf")), cpu_seconds(call, 1))
    return times


def python_layer(nx: int, ny: int, n_echoes: int, methods, repeats: int) -> dict:
    """CPU seconds of one `orvex.separate` call on one slice, split into its reconstruction's C call, the
    trust maps (the sense of precession from the data and the quality maps, C calls included), the noise
    test that decides the mask (`noise_variance` and `noise_mask`, numpy) and the rest (the
    Python layer: checks, preparation of the records, results): {method: {"layer", "call", "trust", "mask"}},
    each part the smallest over `repeats` calls. The parts come from the same calls, so the variation of
    the C call's own time between calls does not enter the differences."""
    from orvex.methods import preparation, sense
    from orvex.quality import maps as quality

    data = slice_data(nx, ny, n_echoes)
    result = {}
    timed_functions = {"trust": [(quality, "slice_maps"), (sense, "resolve")],
                       "mask": [(preparation, "noise_variance"), (preparation, "noise_mask")]}
    originals = {(module, name): getattr(module, name) for module, name in
                 [(binding, "call"), *timed_functions["trust"], *timed_functions["mask"]]}
    for method in methods:
        best = {"layer": float("inf"), "call": float("inf"), "trust": float("inf"), "mask": float("inf")}
        for _ in range(repeats):
            spent = {"call": 0.0, "trust": 0.0, "mask": 0.0}
            depth = [0]  # library calls inside the trust maps count as trust maps

            def timing(part, original):
                def timed(*args, **kwargs):
                    depth[0] += part == "trust"
                    start = time.process_time()
                    try:
                        return original(*args, **kwargs)
                    finally:
                        depth[0] -= part == "trust"
                        if part == "trust" or depth[0] == 0:
                            spent[part] += time.process_time() - start
                return timed

            binding.call = timing("call", originals[(binding, "call")])
            for part, functions in timed_functions.items():
                for module, name in functions:
                    setattr(module, name, timing(part, originals[(module, name)]))
            try:
                total = cpu_seconds(separate_call(data, method), 1)
            finally:
                for (module, name), original in originals.items():
                    setattr(module, name, original)
            parts = {"layer": total - sum(spent.values()), **spent}
            best = {part: min(best[part], parts[part]) for part in best}
        result[method] = best
    return result


def numpy_baseline(nx: int, ny: int, n_echoes: int, repeats: int) -> dict:
    """CPU seconds of the library's table-driven reconstruction and of the NumPy reference on the same
    records, and the share of tissue pixels whose field maps agree within 1 Hz."""
    data = slice_data(nx, ny, n_echoes)
    with quiet_stdout():
        with captured_calls() as calls:
            separate_call(data, "lut")()
        name, records = reconstruction_call(calls)
        image, algo, out = records[:3]
        library = cpu_seconds(raw_call(name, records), 1)
        library_fm = np.array(out._arrays["fm"])
    real, imag = image._arrays
    n = image.nTE
    settings = dict(fm_range=(algo.fm_grid_min, algo.fm_grid_max), fm_n=algo.fm_grid_n,
                    r2_range=(algo.r2_grid_min, algo.r2_grid_max), r2_n=algo.r2_grid_n, mu=algo.mu,
                    mask_threshold=algo.mask_threshold, downsample_factor=algo.downsample_factor)
    reference = {}

    def run_reference():
        reference.update(numpy_reference.reconstruct(real, imag, np.array(image.te[:n]), image.field_strength,
                                                     np.array(algo.fat_freq_ppm[:algo.n_fat_peaks]),
                                                     np.array(algo.fat_amp[:algo.n_fat_peaks]), **settings))

    numpy_seconds = float("inf")
    for _ in range(repeats):  # interleaved, best of each
        numpy_seconds = min(numpy_seconds, cpu_seconds(run_reference, 1))
        with quiet_stdout():
            library = min(library, cpu_seconds(raw_call(name, records), 1))
    # The two differ where residuals tie exactly: the grid's two ends alias each other (they are one period
    # apart), and rounding picks one of them; the coupling spreads such a difference to the neighbours.
    difference = np.abs(reference["fieldmap"] - library_fm)[data.truth.mask]
    return {"library": library, "numpy": numpy_seconds, "fieldmap_agreement": float(np.mean(difference < 1.0)),
            "fieldmap_median_difference_hz": float(np.median(difference))}


def fitters(nx: int, ny: int, n_echoes: int, scipy_pixels: int, repeats: int) -> dict:
    """Microseconds per fitted pixel of each fitter (raw C call) and of the scipy baseline, from starting
    maps 10 Hz and 10 1/s off the truth with amplitudes 10 % low; the fitted pixels are the tissue. The
    scipy pixels are fitted in `repeats` batches interleaved with the library's runs, and each figure is the
    best of its runs, so that both sides see the machine in the same states."""
    data = slice_data(nx, ny, n_echoes)
    truth = data.truth
    start = {"water": 0.9 * truth.water, "fat": 0.9 * truth.fat, "r2star": truth.r2star + 10.0,
             "fieldmap": truth.fieldmap + 10.0}
    n_fitted = int(truth.mask.sum())
    calls = {}
    with quiet_stdout():
        for fitter in ("complex", "varpro", "mixed", "magnitude"):
            with captured_calls() as captured:
                fitted = orvex.fit(data.images, data.acquisition, init=start, mask=truth.mask, model=fitter,
                                   workers=1, progress=False)  # captured records on one thread
            calls[fitter] = reconstruction_call(captured)
            if fitter == "complex":
                library_fm = fitted.fieldmap
    pixels = np.argwhere(truth.mask)
    pixels = pixels[np.random.default_rng(1).choice(len(pixels), size=min(scipy_pixels, len(pixels)),
                                                    replace=False)]
    batches = np.array_split(pixels, repeats)
    result = {name: float("inf") for name in (*calls, "scipy")}
    scipy_fm = []
    for batch in batches:
        with quiet_stdout():
            for fitter, (name, records) in calls.items():
                result[fitter] = min(result[fitter], 1e6 * cpu_seconds(raw_call(name, records), 1) / n_fitted)
        begin = time.process_time()
        fits = scipy_reference.fit_pixels(data.images, batch, start, data.acquisition, DEFAULT_FAT_SPECTRUM)
        result["scipy"] = min(result["scipy"], 1e6 * (time.process_time() - begin) / len(batch))
        scipy_fm.append(fits[:, 5])
    # Same algorithm and settings: the fits should agree to rounding.
    difference = np.abs(np.concatenate(scipy_fm) - library_fm[pixels[:, 0], pixels[:, 1]])
    result["scipy_fieldmap_difference_hz"] = float(np.max(difference))
    return result


def volume_speedup(nx: int, ny: int, nz: int, n_echoes: int, method: str, repeats: int) -> dict:
    """Wall-clock seconds of `orvex.separate` on an (nx, ny, nz) volume with 1 and 2 workers (threads in
    total), the cores the fastest 2-worker call kept busy on average (its CPU time over its wall time: at
    most 2 when `workers` holds), and the wall-clock seconds of the single-threaded library calls of two of
    its slices run one after the other and on two threads: the speed-up the machine offers at that moment
    to perfectly independent work (other processes may hold the cores)."""
    slices = [slice_data(nx, ny, n_echoes, seed=z) for z in range(nz)]
    volume = np.stack([data.images for data in slices], axis=2)
    acq = acquisition(n_echoes)
    seconds = {}
    with quiet_stdout():
        calls = []
        for data in slices[:2]:
            with captured_calls() as captured:
                separate_call(data, method)()
            calls.append(reconstruction_call(captured))
        for _ in range(repeats):
            for workers in (1, 2):
                start, cpu_start = time.perf_counter(), time.process_time()
                orvex.separate(volume, acq, method=method, workers=workers, progress=False)
                wall = time.perf_counter() - start
                if wall < seconds.get(workers, float("inf")):
                    seconds[workers] = wall
                    if workers == 2:
                        seconds["busy_cores_2"] = (time.process_time() - cpu_start) / wall
            _keep_smallest(seconds, independent_calls(calls))
    return seconds
