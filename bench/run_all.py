"""Runs every benchmark of the project and prints one table of ratios (``make bench``).

    python bench/run_all.py [--build-dir build-bench] [--quick] [--json results.json]

The C++ micro-benchmarks (Google Benchmark programs in BUILD/bench/, built with ORVEX_BUILD_BENCHMARKS=ON)
give the machine's FMA peak and the candidate search's arithmetic rate; the Python benchmarks
(python_benchmarks.py) time the whole-image methods, the fitters, the Python layer, the volume thread
pool and, in a separate process, the peak memory, each against its baseline measured in the same run.
The package is used from the build directory (BUILD/python/orvex: links to python/orvex and the freshly
built liborvex.so), so nothing is installed. No BLAS thread count is set for the process: the package holds
BLAS to one thread around its own products, and the NumPy and SciPy baselines are held to one thread
(threadpoolctl) while they run, so that every baseline runs on one core like the library. The whole-volume
command (bench/volume_command.py) runs in processes held to two cores (`--cores`). Everything runs in a
temporary directory (the magnitude fitter writes a log file into the working directory). --quick runs
smaller workloads with fewer repetitions, to check the script.
"""

from __future__ import annotations

import os
import argparse
import json
import platform
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPOSITORY = BENCH_DIR.parent


def stage_package(build_dir: Path) -> Path:
    """BUILD/python/orvex: links to the package sources and to the built library; returns BUILD/python."""
    package = build_dir / "python" / "orvex"
    package.mkdir(parents=True, exist_ok=True)
    for link in package.iterdir():
        if link.is_symlink():
            link.unlink()
    for source in (REPOSITORY / "python" / "orvex").iterdir():  # modules and subpackages (io/)
        if source.suffix == ".py" or (source / "__init__.py").exists():
            (package / source.name).symlink_to(source)
    (package / "liborvex.so").symlink_to((build_dir / "liborvex.so").resolve())
    return package.parent


def google_benchmark(program: Path, pattern: str, repetitions: int, clock: str = "cpu_time") -> dict:
    """{benchmark name: its fastest run on `clock` ("cpu_time", or "real_time" for work shared out over
    threads)}, counters as reported (per CPU second)."""
    output = subprocess.run([str(program), f"--benchmark_filter={pattern}", "--benchmark_format=json",
                             f"--benchmark_repetitions={repetitions}"], check=True, capture_output=True, text=True)
    best = {}
    for run in json.loads(output.stdout)["benchmarks"]:
        if run.get("run_type") == "aggregate":
            continue
        name = run["run_name"] if "run_name" in run else run["name"]
        if name not in best or run[clock] < best[name][clock]:
            best[name] = run
    return best


def cpu_model() -> str:
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def load_average() -> str:
    return " ".join(f"{value:.1f}" for value in os.getloadavg())


def two_cores() -> str:
    """The last two CPUs this process may use, as taskset names them."""
    cpus = sorted(os.sched_getaffinity(0))
    return ",".join(map(str, cpus[-2:]))


def volume_command(python_path: Path, cores: str, quick: bool) -> dict:
    environment = dict(os.environ, PYTHONPATH=str(python_path))
    arguments = ["--cores", cores, "--repeats", "1" if quick else "2"]
    if quick:
        arguments += ["--shape", "128", "128", "8", "--per-slice-shape", "64", "64", "8"]
    result = subprocess.run([sys.executable, str(BENCH_DIR / "volume_command.py"), "table", *arguments],
                            check=True, capture_output=True, text=True, env=environment)
    return json.loads(result.stdout.strip().splitlines()[-1])


def peak_memory(python_path: Path, method: str, shape: tuple) -> dict:
    environment = dict(os.environ, PYTHONPATH=str(python_path))
    result = subprocess.run([sys.executable, str(BENCH_DIR / "peak_memory.py"), method, *map(str, shape)],
                            check=True, capture_output=True, text=True, env=environment)
    return json.loads(result.stdout.strip().splitlines()[-1])


class Table:
    """Rows of (figure, measured, baseline, ratio, goal)."""

    def __init__(self):
        self.rows = []

    def add(self, figure, measured, baseline="", ratio="", goal=""):
        self.rows.append((figure, measured, baseline, ratio, goal))

    def render(self) -> str:
        header = ("figure", "measured", "baseline (same run)", "ratio", "goal")
        widths = [max(len(str(row[i])) for row in [header, *self.rows]) for i in range(5)]
        lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(header, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |" for row in self.rows]
        return "\n".join(lines)


def verdict(value: float, goal: float, larger_is_better: bool = True) -> str:
    met = value >= goal if larger_is_better else value < goal
    return f"{'>=' if larger_is_better else '<'} {goal:g}: {'met' if met else 'MISSED'}"


def _headroom(seconds: dict) -> str:
    """The speed-up two independent one-thread calls got from the second core beside a thread figure."""
    return f"two raw C calls on 2 threads: {seconds['calls_in_sequence'] / seconds['calls_on_two_threads']:.2f}x"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPOSITORY / "build-bench"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", help="also write the raw figures to this file")
    parser.add_argument("--cores", default=None, help="the two CPUs of the whole-volume figures, e.g. 12,13 "
                                                      "(default: the last two this process may use)")
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    quick = args.quick
    json_path = Path(args.json).resolve() if args.json else None
    python_path = stage_package(build_dir)
    sys.path[:0] = [str(python_path), str(BENCH_DIR)]
    os.chdir(tempfile.mkdtemp(prefix="orvex-bench-"))
    import peer_comparison  # noqa: E402
    import python_benchmarks as pb  # noqa: E402  (after the path)
    from threadpoolctl import threadpool_limits  # noqa: E402
    cores = args.cores or two_cores()

    print(f"CPU: {cpu_model()}, {os.cpu_count()} cores; load average at start {load_average()}; "
          f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}", flush=True)
    raw = {}
    repetitions = 1 if quick else 3

    # C++ kernels: FMA peak and candidate search (256 x 256 phantom, 101 x 21 grid, planned factor 2).
    peak_runs = google_benchmark(build_dir / "bench" / "orvex_core_bench", "FmaPeak", repetitions)
    peak = max(run["flops/s"] for run in peak_runs.values())
    search_runs = google_benchmark(build_dir / "bench" / "orvex_lut_bench", "CandidateSearch", repetitions)
    raw["fma_peak_flops"] = peak
    raw["search"] = {name: {k: run[k] for k in ("cpu_time", "flops/s", "samples/s", "pairs*voxels/s")
                            if k in run} for name, run in search_runs.items()}

    table = Table()
    table.add("FMA peak, 1 core, AVX2 doubles", f"{peak / 1e9:.1f} GFLOP/s")
    direct = search_runs.get("BM_CandidateSearchDirect/101/21/2/6")
    for n_echoes in (6, 12, 32):
        run = search_runs.get(f"BM_CandidateSearch/101/21/2/{n_echoes}")
        if run is None:
            continue
        fraction = run["flops/s"] / peak
        goal = verdict(100 * fraction, 25) + " (% of peak)" if n_echoes == 6 else ""
        baseline = ""
        if n_echoes == 6 and direct is not None:
            baseline = f"dense products: {direct['samples/s'] / 1e9:.2f} G samples/s"
        table.add(f"candidate search, {n_echoes} echoes (101x21 grid)",
                  f"{run['samples/s'] / 1e9:.2f} G samples/s, {run['flops/s'] / 1e9:.1f} GFLOP/s",
                  baseline, f"{100 * fraction:.0f} % of FMA peak"
                  + (f"; {run['samples/s'] / direct['samples/s']:.1f}x dense" if baseline else ""), goal)

    # The labelling's sweeps on 1 and 2 threads (an elliptical body, three candidates per voxel).
    label_runs = google_benchmark(build_dir / "bench" / "orvex_regularized_bench", "LabelSweeps", repetitions,
                                  clock="real_time")
    raw["label_sweeps_wall_ms"] = {name: run["real_time"] for name, run in label_runs.items()}
    for slices, what in ((1, "slice 256x256"), (3, "volume 256x256x3")):
        one, two = (label_runs.get(f"BM_LabelSweeps/{slices}/{t}/real_time") for t in (1, 2))
        if one and two:
            table.add(f"labelling sweeps, {what}, 2 threads", f"{two['real_time']:.1f} ms wall",
                      f"1 thread {one['real_time']:.1f} ms", f"{one['real_time'] / two['real_time']:.2f}x")

    # Whole-image reconstruction per slice (raw C call).
    sizes = [(128, 128, 6), (256, 256, 6)] if quick else [(128, 128, 6), (256, 256, 6), (512, 512, 12)]
    times = pb.whole_image(sizes, ("lut", "regularized"), repeats=1 if quick else 7)
    raw["whole_image_cpu_s"] = {f"{m} {s}": t for (m, s), t in times.items()}
    for (method, shape), seconds in times.items():
        table.add(f"whole image {'x'.join(map(str, shape))}, {method}", f"{seconds:.3f} s")
    for shape in sizes:
        ratio = times[("regularized", shape)] / times[("lut", shape)]
        table.add(f"regularized / table-driven per slice, {'x'.join(map(str, shape))}",
                  f"{times[('regularized', shape)]:.3f} s", f"table-driven {times[('lut', shape)]:.3f} s",
                  f"{ratio:.2f}x", verdict(ratio, 1.5, larger_is_better=False) if shape == (256, 256, 6) else "")

    jitter_case = (64, 64) if quick else (128, 128)
    jitter = pb.jittered_echo_times(*jitter_case, repeats=1 if quick else 3)
    raw["jittered_echo_times_cpu_s"] = jitter
    ratio = jitter["rounded"] / jitter["uniform"]
    table.add(f"regularized {'x'.join(map(str, jitter_case))}x15, echo times rounded to 1 us",
              f"{jitter['rounded']:.3f} s", f"exactly uniform {jitter['uniform']:.3f} s", f"{ratio:.2f}x",
              verdict(ratio, 1.25, larger_is_better=False))

    thread_case = (128, 128, 6) if quick else (256, 256, 6)
    threads = pb.slice_threads(*thread_case, ("lut", "regularized"), repeats=1 if quick else 9)
    raw["slice_threads_wall_s"] = threads
    for method, seconds in threads.items():
        speedup = seconds[1] / seconds[2]
        table.add(f"one slice {'x'.join(map(str, thread_case))}, {method}, 2 threads", f"{seconds[2]:.3f} s wall",
                  f"1 thread {seconds[1]:.3f} s; {_headroom(seconds)}", f"{speedup:.2f}x", verdict(speedup, 1.7))

    eight_echoes = (128, 128, 8) if quick else (256, 256, 8)
    spin = pb.separate_threads(*eight_echoes, repeats=2 if quick else 7)
    raw["separate_threads_8_echoes_wall_s"] = spin
    table.add(f"orvex.separate {'x'.join(map(str, eight_echoes))}, 2 workers (BLAS free)", f"{spin[2]:.3f} s wall",
              f"1 worker {spin[1]:.3f} s", f"{spin[1] / spin[2]:.2f}x", verdict(spin[1] / spin[2], 1.7))

    numpy_case = (128, 128, 6) if quick else (256, 256, 6)
    with threadpool_limits(limits=1):
        baseline = pb.numpy_baseline(*numpy_case, repeats=1 if quick else 3)
    raw["numpy_baseline"] = baseline
    speedup = baseline["numpy"] / baseline["library"]
    table.add(f"table-driven {'x'.join(map(str, numpy_case))} vs NumPy reference ({cpu_model()})",
              f"{baseline['library']:.3f} s",
              f"NumPy {baseline['numpy']:.2f} s (field maps: median difference "
              f"{baseline['fieldmap_median_difference_hz']:.2f} Hz, within 1 Hz on "
              f"{100 * baseline['fieldmap_agreement']:.0f} % of tissue)", f"{speedup:.1f}x", verdict(speedup, 20))

    with threadpool_limits(limits=1):
        fit = pb.fitters(64, 64, 6, scipy_pixels=60 if quick else 300, repeats=1 if quick else 3)
    raw["fitters_us_per_pixel"] = fit
    for fitter in ("complex", "varpro", "mixed", "magnitude"):
        compare = fitter in ("complex", "varpro")
        ratio = fit["scipy"] / fit[fitter]
        table.add(f"{fitter} fitter, per pixel (6 echoes)", f"{fit[fitter]:.1f} us",
                  f"scipy least_squares {fit['scipy']:.0f} us" if compare else "",
                  f"{ratio:.0f}x" if compare else "", verdict(ratio, 40) if fitter == "complex" else "")

    layer_case = (128, 128, 6) if quick else (256, 256, 6)
    layer = pb.python_layer(*layer_case, ("lut", "regularized"), repeats=2 if quick else 6)
    raw["python_layer_cpu_s"] = layer
    for method, parts in layer.items():
        added = 100 * parts["layer"] / parts["call"]
        table.add(f"orvex.separate {'x'.join(map(str, layer_case))}, {method}: Python layer",
                  f"{parts['layer']:.3f} s", f"raw C call {parts['call']:.3f} s", f"+{added:.1f} %",
                  verdict(added, 10, larger_is_better=False))
        table.add(f"orvex.separate {'x'.join(map(str, layer_case))}, {method}: trust maps (sense, quality maps)",
                  f"{parts['trust']:.3f} s", f"raw C call {parts['call']:.3f} s",
                  f"{parts['trust'] / parts['call']:.2f}x")
        table.add(f"orvex.separate {'x'.join(map(str, layer_case))}, {method}: noise test of the mask",
                  f"{parts['mask']:.3f} s", f"raw C call {parts['call']:.3f} s", f"+{100 * parts['mask'] / parts['call']:.1f} %")

    memory_shape = (256, 256, 32) if quick else (512, 512, 32)
    for method in ("lut",):
        memory = peak_memory(python_path, method, memory_shape)
        raw[f"peak_memory_{method}"] = memory
        ratio = memory["peak_over_baseline_mib"] / memory["input_mib"]
        table.add(f"peak memory {'x'.join(map(str, memory_shape))}, {method}",
                  f"{memory['peak_over_baseline_mib']:.0f} MiB", f"input {memory['input_mib']:.0f} MiB",
                  f"{ratio:.2f}x", verdict(ratio, 3, larger_is_better=False))
    volume_memory_shape = (128, 128, 6, 8) if quick else (512, 512, 6, 32)
    memory = peak_memory(python_path, "regularized", volume_memory_shape)
    raw["peak_memory_regularized_volume"] = memory
    ratio = memory["peak_over_baseline_mib"] / memory["input_mib"]
    nx, ny, n_echoes, nz = volume_memory_shape
    table.add(f"peak memory {nx}x{ny}x{nz}x{n_echoes} complex64, regularized",
              f"{memory['peak_over_baseline_mib']:.0f} MiB", f"input {memory['input_mib']:.0f} MiB",
              f"{ratio:.2f}x", verdict(ratio, 4, larger_is_better=False))
    table.add("regularized library call, working storage per masked voxel",
              f"{memory['library_bytes_per_masked_voxel']:.0f} bytes",
              f"{memory['masked_voxels']} masked voxels (output planes included)")

    volume = volume_command(python_path, cores, quick)
    raw["volume_command"] = volume
    shape = "x".join(map(str, volume["shape"]))
    default, lut = volume["command"]["regularized"], volume["command"]["lut"]
    ratio = default["seconds"] / lut["seconds"]
    table.add(f"orvex separate {shape}x6 complex64, 2 cores ({cores})", f"{default['seconds']:.2f} s wall",
              f"--method lut {lut['seconds']:.2f} s", f"{ratio:.2f}x", verdict(ratio, 1.2, larger_is_better=False))
    budget = 4 * volume["input_mib"] + 200
    table.add(f"orvex separate {shape}x6, peak resident memory", f"{default['peak_mib']:.0f} MiB",
              f"input {volume['input_mib']:.0f} MiB; 4x input + 200 MiB = {budget:.0f} MiB; lut {lut['peak_mib']:.0f} MiB",
              f"{default['peak_mib'] / volume['input_mib']:.1f}x input",
              f"<= 4x + 200 MiB: {'met' if default['peak_mib'] <= budget else 'MISSED'}")
    stages = volume["stages"]
    for stage in ("reading the input", "separation (orvex.separate)", "library call", "quality maps",
                  "writing (maps, overview, manifest)", "PNG overview (inside writing)"):
        if stage in stages:
            table.add(f"  stage: {stage}", f"{stages[stage]:.2f} s",
                      f"whole command in-process {stages['command']:.2f} s",
                      f"{100 * stages[stage] / stages['command']:.0f} %"
                      + (f"; {stages['sweeps'][0]} sweeps, {stages['labelling_stop'][0]}"
                         if stage == "library call" and stages.get("sweeps") else ""))
    slices = volume["per_slice"]
    for part, what in (("library", "library call"), ("separate", "orvex.separate")):
        ratio = slices[f"volume_{part}_per_slice_s"] / slices[f"slice_{part}_per_slice_s"]
        table.add(f"{what} per slice, {'x'.join(map(str, slices['shape']))} volume, 2 cores",
                  f"{1000 * slices[f'volume_{part}_per_slice_s']:.1f} ms",
                  f"one slice {1000 * slices[f'slice_{part}_per_slice_s']:.1f} ms", f"{ratio:.2f}x",
                  verdict(ratio, 1.1, larger_is_better=False) if part == "library" else "")

    volume_cases = [(64, 64, 3, 6), (64, 64, 4, 6)] if quick else [(256, 256, 3, 6), (128, 128, 8, 6)]
    for volume_case in volume_cases:
        for method in ("regularized", "lut"):
            seconds = pb.volume_speedup(*volume_case, method=method, repeats=1 if quick else 4)
            raw[f"volume_{'x'.join(map(str, volume_case[:3]))}_{method}_wall_s"] = seconds
            speedup = seconds[1] / seconds[2]
            table.add(f"volume {'x'.join(map(str, volume_case[:3]))}, {method}, 2 workers",
                      f"{seconds[2]:.2f} s wall, {seconds['busy_cores_2']:.2f} cores busy",
                      f"1 worker {seconds[1]:.2f} s; {_headroom(seconds)}",
                      f"{speedup:.2f}x", verdict(speedup, 1.7))

    comparison = peer_comparison.compare(python_path, repeats=1 if quick else 2)
    raw["peer"] = comparison
    if comparison is not None:
        pinned = peer_comparison.compare(python_path, repeats=1, cores=cores,
                                         chosen=[peer_comparison.volume_case(2 if quick else 8)])
        comparison += [dict(row, cores=cores) for row in pinned]
    if comparison is None:
        table.add("peer mri-fatwater side by side", "skipped: not installed",
                  "set ORVEX_PEER_VENV or create ../peer-venv (bench/peer_comparison.py)")
    for row in comparison or []:
        ours, peer = row["orvex"], row["peer"]
        per_slice = f"per slice {ours['seconds'] / row['slices']:.2f} s" if row["slices"] > 1 else ""
        on_cores = f" on 2 cores ({row['cores']})" if row.get("cores") else ""
        goal = verdict(peer["seconds"] / ours["seconds"], 50) if on_cores else ""
        table.add(f"Orvex vs mri-fatwater 1.2.2: time, {row['case']}{on_cores}",
                  f"{ours['seconds']:.2f} s wall {per_slice}", f"peer {peer['seconds']:.2f} s",
                  f"{peer['seconds'] / ours['seconds']:.1f}x faster", goal)
        table.add(f"Orvex vs mri-fatwater 1.2.2: peak memory, {row['case']}", f"{ours['peak_mib']:.0f} MiB",
                  f"peer {peer['peak_mib']:.0f} MiB", f"{peer['peak_mib'] / max(ours['peak_mib'], 1e-3):.1f}x less")
        table.add(f"Orvex vs mri-fatwater 1.2.2: score, {row['case']}",
                  f"{ours['score']:.0f} (slices {', '.join(f'{s:.0f}' for s in ours['slice_scores'])})",
                  f"peer {peer['score']:.0f} (slices {', '.join(f'{s:.0f}' for s in peer['slice_scores'])})")

    print(table.render())
    print(f"load average at end {load_average()}")
    if json_path:
        json_path.write_text(json.dumps(raw, indent=1, default=str))


if __name__ == "__main__":
    main()
