"""Orvex and the peer tool mri-fatwater side by side: time, peak memory and challenge score on the same data.

The peer (multi-scale QPBO graph cuts; a different method) needs Python >= 3.12 and lives in its own
virtual environment, outside the repository:

    /root/.pyenv/versions/3.13.0/bin/python -m venv ../peer-venv
    ../peer-venv/bin/pip install --ignore-requires-python mri-fatwater

The environment is found through ORVEX_PEER_VENV (its directory) or, by default, `peer-venv` beside the
repository (../peer-venv). When it is absent the comparison is skipped with a note.

Each run is a fresh process (bench/peer_run.py) of the tool's own interpreter, so that neither tool's
imports or caches help the other; the two tools alternate, and the best of the repetitions is kept. Time
is the wall clock of the separation call alone (both tools use every core they find: the peer through its
worker processes, Orvex through its threads). Peak memory is the largest resident size of the runner's
whole process tree, sampled every 20 ms, minus the runner's own size just before the call, so the input
and the imports are not counted and worker processes are.

Score: 10,000 x the share of evaluated voxels whose fat fraction |F| / (|W| + |F|) is within 0.1 of the
reference, the ISMRM 2012 challenge's measure: on case 17 (4 slices, scored slice by slice against its
reference and eval_mask) and on the synthetic abdominal slice of `orvex.synthetic.phantom` (scored against its truth
on the body).
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from orvex.synthetic import phantom
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM

BENCH_DIR = Path(__file__).resolve().parent
REPOSITORY = BENCH_DIR.parent
CASE_17 = REPOSITORY.parent / "shared" / "data" / "ismrm2012_case17.mat"
SAMPLE_SECONDS = 0.02


def peer_python() -> Path | None:
    """The peer environment's interpreter, or None when it is not installed."""
    venv = Path(os.environ.get("ORVEX_PEER_VENV", REPOSITORY.parent / "peer-venv"))
    python = venv / "bin" / "python"
    if not python.exists():
        return None
    check = subprocess.run([str(python), "-c", "import mri_fatwater"], capture_output=True)
    return python if check.returncode == 0 else None


def _tree_rss_kib(root: int) -> int:
    """Resident size of a process and all its descendants, KiB (processes that vanish meanwhile count 0)."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parents[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
    tree, frontier = {root}, [root]
    while frontier:
        parent = frontier.pop()
        children = [pid for pid, ppid in parents.items() if ppid == parent and pid not in tree]
        tree.update(children)
        frontier.extend(children)
    total = 0
    for pid in tree:
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            continue
    return total


def run_tool(python: Path, tool: str, case_file: Path, environment: dict, cores: str | None = None) -> dict:
    """One separation in a fresh process (held to `cores`, e.g. "0,1", when given): water, fat, seconds and
    peak MiB over the runner's baseline."""
    pinned = ["taskset", "-c", cores] if cores else []
    with tempfile.TemporaryDirectory(prefix="orvex-peer-") as directory:
        output = Path(directory) / "out.npz"
        process = subprocess.Popen([*pinned, str(python), str(BENCH_DIR / "peer_run.py"), tool, str(case_file),
                                    str(output)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=environment, cwd=directory)
        peak = 0
        while process.poll() is None:
            peak = max(peak, _tree_rss_kib(process.pid))
            time.sleep(SAMPLE_SECONDS)
        if process.returncode != 0:
            raise RuntimeError(f"{tool} failed: {process.stderr.read().decode()[-2000:]}")
        with np.load(output) as result:
            return {"water": result["water"], "fat": result["fat"], "seconds": float(result["seconds"]),
                    "peak_mib": max(0, peak - int(result["baseline_rss_kib"])) / 1024}


def score(water, fat, reference, evaluated) -> float:
    """10,000 x the share of evaluated voxels whose fat fraction is within 0.1 of the reference."""
    magnitude_water, magnitude_fat = np.abs(water), np.abs(fat)
    total = magnitude_water + magnitude_fat
    pdff = np.divide(magnitude_fat, total, out=np.zeros_like(total), where=total > 0)
    return 10000.0 * float(np.mean(np.abs(pdff[evaluated] - reference[evaluated]) < 0.1))


_SPECTRUM = {"fat_ppm": np.array(DEFAULT_FAT_SPECTRUM.ppm),
             "fat_amplitudes": np.array(DEFAULT_FAT_SPECTRUM.relative_amplitudes)}


def volume_case(nz: int) -> tuple:
    """The synthetic abdominal volume of the whole-volume benchmark (bench/volume_command.py): nz slices of
    256 x 256 x 6 at 3 T, one noise seed per slice, complex64, scored against the truth on the body."""
    slices = [phantom.make_slice((256, 256), snr=30.0, seed=z) for z in range(nz)]
    acquisition = slices[0].acquisition
    inputs = {"images": np.stack([data.images for data in slices], axis=2).astype(np.complex64),
              "te_s": np.array(acquisition.te_s), "field_strength_t": acquisition.field_strength_t,
              "voxel_size_mm": np.array([1.5, 1.5, 5.0]), **_SPECTRUM}
    return (f"synthetic abdomen 256x256x{nz}, 6 echoes, 3 T", inputs,
            np.stack([data.truth.pdff for data in slices], axis=2) / 100.0,
            np.stack([data.truth.mask for data in slices], axis=2), nz)


def cases() -> list:
    """(name, inputs for peer_run.py, reference fat fraction (nx, ny, nz), evaluated voxels, slices)."""
    spectrum = _SPECTRUM
    found = []
    if CASE_17.exists():
        import scipy.io
        d = scipy.io.loadmat(CASE_17)["imDataParams"][0, 0]
        inputs = {"images": d["images"][:, :, :, 0, :].astype(np.complex128), "te_s": d["TE"].ravel().astype(float),
                  "field_strength_t": float(np.ravel(d["FieldStrength"])[0]), "voxel_size_mm": np.array([1.5, 1.5, 5.0]),
                  **spectrum}
        found.append(("ISMRM 2012 case 17 (101x101x4, 3 echoes, 1.5 T)", inputs, d["ref"].astype(float),
                      d["eval_mask"] > 0, d["images"].shape[2]))
    data = phantom.make_slice((256, 256), snr=30.0, seed=0)
    inputs = {"images": data.images[:, :, None, :], "te_s": np.array(data.acquisition.te_s),
              "field_strength_t": data.acquisition.field_strength_t, "voxel_size_mm": np.array([1.5, 1.5, 5.0]),
              **spectrum}
    found.append(("synthetic abdomen 256x256, 6 echoes, 3 T", inputs, data.truth.pdff[:, :, None] / 100.0,
                  data.truth.mask[:, :, None], 1))
    return found


def compare(orvex_python_path: Path, repeats: int, chosen: list | None = None, cores: str | None = None) -> list | None:
    """Per case (`cases()`, or the `chosen` ones): {case, slices, orvex: {seconds, peak_mib, score}, peer:
    {...}}, both tools held to `cores` when given; None without the peer."""
    peer = peer_python()
    if peer is None:
        return None
    orvex_environment = dict(os.environ, PYTHONPATH=str(orvex_python_path))
    peer_environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvex-peer-cases-") as directory:
        for name, inputs, reference, evaluated, n_slices in (cases() if chosen is None else chosen):
            case_file = Path(directory) / "case.npz"
            np.savez(case_file, **inputs)
            best = {}
            for _ in range(repeats):  # alternating, best of each
                for tool, python, environment in (("orvex", Path(sys.executable), orvex_environment),
                                                  ("peer", peer, peer_environment)):
                    run = run_tool(python, tool, case_file, environment, cores)
                    if tool not in best or run["seconds"] < best[tool]["seconds"]:
                        best[tool] = run
                    best[tool]["peak_mib"] = max(best[tool]["peak_mib"], run["peak_mib"])
            row = {"case": name, "slices": n_slices}
            for tool, run in best.items():
                row[tool] = {"seconds": run["seconds"], "peak_mib": run["peak_mib"],
                             "score": score(run["water"], run["fat"], reference, evaluated),
                             "slice_scores": [score(run["water"][:, :, z], run["fat"][:, :, z], reference[:, :, z],
                                                    evaluated[:, :, z]) for z in range(n_slices)]}
            rows.append(row)
    return rows
