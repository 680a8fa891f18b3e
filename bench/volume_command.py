"""The whole-volume command `orvex separate VOLUME.npz -o OUT` on two cores: wall time, stages, peak memory.

    python bench/volume_command.py table  [--cores 0,1] [--shape 256 256 32] [--repeats 2]
    python bench/volume_command.py stages VOLUME.npz OUT METHOD      (run by `table` under taskset)
    python bench/volume_command.py per-slice NX NY NZ REPEATS        (run by `table` under taskset)

The volume is the synthetic abdomen of `orvex.synthetic.phantom`, one slice per seed
(``make_slice((nx, ny), snr=30, seed=z)``, 6 echoes at 3 T), stored as complex64 in an .npz without the
sense of precession (the command decides it from the data, as for a file that does not state it).

`table` times, each in a fresh process held to the given cores (``taskset -c``) and interleaved call by
call, best of the repetitions: the command with the default method, the same with ``--method lut``, and
the default command once more in-process with timers around its stages. The peak resident size of the
command's process (``ru_maxrss``) is compared with the input's size. `per-slice` gives the time per slice
of an NZ-slice volume through `orvex.separate` against one slice of the same size (wall clock, the
process's cores). Nothing here sets a BLAS thread count: the package caps BLAS around its own products.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent


def write_volume(path: Path, nx: int, ny: int, nz: int) -> int:
    """The synthetic volume as `path` (complex64); returns the images' size in bytes."""
    import numpy as np

    from orvex.synthetic import phantom

    slices = [phantom.make_slice((nx, ny), snr=30.0, seed=z) for z in range(nz)]
    images = np.stack([data.images for data in slices], axis=2).astype(np.complex64)
    acquisition = slices[0].acquisition
    np.savez(path, images=images, te_s=np.array(acquisition.te_s),
             field_strength_t=np.array(acquisition.field_strength_t))
    return images.nbytes


def _pinned(cores: str, arguments: list) -> list:
    return ["taskset", "-c", cores, sys.executable, *arguments]


def run_command(cores: str, volume: Path, output: Path, method: str) -> dict:
    """`orvex separate` in a fresh process on `cores`: wall seconds and the process's peak resident MiB."""
    arguments = ["-m", "orvex", "separate", str(volume), "-o", str(output), "--method", method, "--no-progress"]
    start = time.perf_counter()
    process = subprocess.Popen(_pinned(cores, arguments), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"orvex separate failed: {process.stderr.read().decode()[-2000:]}")
    return {"seconds": seconds, "peak_mib": usage.ru_maxrss / 1024}


class _Timer:
    """Seconds spent in wrapped functions, by stage (calls on several threads add up)."""

    def __init__(self):
        self.seconds = {}

    def wrap(self, owner, name: str, stage: str) -> None:
        function = getattr(owner, name)

        def timed(*arguments, **keywords):
            start = time.perf_counter()
            try:
                return function(*arguments, **keywords)
            finally:
                self.seconds[stage] = self.seconds.get(stage, 0.0) + time.perf_counter() - start

        setattr(owner, name, timed)


def stages(volume: str, output: str, method: str) -> dict:
    """The command run in this process with timers around its stages; seconds by stage, and the labelling's
    sweep count from the solve summary."""
    import orvex.io
    from orvex.app import cli
    from orvex.io import results
    from orvex.methods import separation
    from orvex.native import binding

    timer = _Timer()
    timer.wrap(cli, "_read", "reading the input")
    timer.wrap(separation, "separate", "separation (orvex.separate)")
    timer.wrap(binding, "solve_call", "library call")
    timer.wrap(separation, "volume_quality_maps", "quality maps")
    timer.wrap(orvex.io, "write_result", "writing (maps, overview, manifest)")
    timer.wrap(results, "_overview_png", "PNG overview (inside writing)")
    start = time.perf_counter()
    with open(os.devnull, "w") as null:
        saved, sys.stdout = sys.stdout, null
        try:
            code = cli.main(["separate", volume, "-o", output, "--method", method, "--no-progress"])
        finally:
            sys.stdout = saved
    if code != 0:
        raise RuntimeError(f"orvex separate exited with {code}")
    figures = dict(timer.seconds, command=time.perf_counter() - start)
    manifest = json.loads((Path(output) / "orvex-result.json").read_text())
    figures["sweeps"] = [solve.get("labelling_sweeps") for solve in manifest.get("solve", [])][:1]
    figures["labelling_stop"] = [solve.get("labelling_stop") for solve in manifest.get("solve", [])][:1]
    return figures


def per_slice(nx: int, ny: int, nz: int, repeats: int) -> dict:
    """Seconds per slice of `orvex.separate` (wall clock) and of its reconstruction's library call alone, on
    an nz-slice volume and on its first slice alone, best of `repeats` each. The library call is what grows
    with the volume (one labelling of all slices); the call of `separate` also holds the work done once per
    volume (the sense check), which a volume spreads over its slices."""
    import numpy as np

    import orvex
    from orvex.native import binding
    from orvex.synthetic import phantom

    slices = [phantom.make_slice((nx, ny), snr=30.0, seed=z) for z in range(nz)]
    volume = np.stack([data.images for data in slices], axis=2).astype(np.complex64)
    acquisition = slices[0].acquisition
    timer = _Timer()
    timer.wrap(binding, "solve_call", "library")
    best = {}
    for _ in range(repeats):
        for name, images, count in (("slice", volume[:, :, 0], 1), ("volume", volume, nz)):
            timer.seconds.clear()
            start = time.perf_counter()
            orvex.separate(images, acquisition, progress=False)
            for part, seconds in (("separate", time.perf_counter() - start), ("library", timer.seconds["library"])):
                key = f"{name}_{part}_per_slice_s"
                best[key] = min(best.get(key, float("inf")), seconds / count)
    return best


def _in_subprocess(cores: str, *arguments) -> dict:
    output = subprocess.run(_pinned(cores, [str(Path(__file__)), *map(str, arguments)]), check=True,
                            capture_output=True, text=True)
    return json.loads(output.stdout.strip().splitlines()[-1])


def table(cores: str, shape: tuple, repeats: int, per_slice_shape: tuple) -> dict:
    """Everything `make bench` reports about the whole-volume command (one dict of raw figures)."""
    with tempfile.TemporaryDirectory(prefix="orvex-volume-") as directory:
        volume = Path(directory) / "vol.npz"
        input_bytes = write_volume(volume, *shape)
        best = {}
        for _ in range(repeats):
            for method in ("regularized", "lut"):
                run = run_command(cores, volume, Path(directory) / f"out-{method}", method)
                if method not in best or run["seconds"] < best[method]["seconds"]:
                    best[method] = dict(run, peak_mib=max(run["peak_mib"], best.get(method, run)["peak_mib"]))
        staged = _in_subprocess(cores, "stages", volume, Path(directory) / "out-stages", "regularized")
    slices = _in_subprocess(cores, "per-slice", *per_slice_shape, repeats + 1)
    return {"shape": list(shape), "cores": cores, "input_mib": input_bytes / 2**20, "command": best,
            "stages": staged, "per_slice": dict(slices, shape=list(per_slice_shape))}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="what", required=True)
    whole = commands.add_parser("table")
    whole.add_argument("--cores", default="0,1")
    whole.add_argument("--shape", type=int, nargs=3, default=[256, 256, 32])
    whole.add_argument("--per-slice-shape", type=int, nargs=3, default=[128, 128, 32])
    whole.add_argument("--repeats", type=int, default=2)
    staged = commands.add_parser("stages")
    staged.add_argument("volume")
    staged.add_argument("output")
    staged.add_argument("method")
    slices = commands.add_parser("per-slice")
    slices.add_argument("shape", type=int, nargs=4)
    args = parser.parse_args()
    if args.what == "table":
        figures = table(args.cores, tuple(args.shape), args.repeats, tuple(args.per_slice_shape))
    elif args.what == "stages":
        figures = stages(args.volume, args.output, args.method)
    else:
        figures = per_slice(*args.shape)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
