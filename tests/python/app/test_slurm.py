"""Scans as SLURM jobs on a single-node SLURM started for the tests: a three-scan manifest gives results
identical to those of a local cluster of two workers (the same library on the same data with the same
threads: every output file's checksum equal), and a rerun through SLURM skips every scan.
"""

from __future__ import annotations

import importlib.util
import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("distributed")
if importlib.util.find_spec("dask_jobqueue") is None:  # not imported here: its import takes over Ctrl-C
    pytest.skip("dask-jobqueue is not installed (`make test` installs it)", allow_module_level=True)
pytestmark = pytest.mark.slow  # SLURM daemons and jobs

from orvex.app import batch, cli  # noqa: E402
from orvex.app.slurm import LOG_FOLDER, slurm_cluster_class  # noqa: E402
from orvex.io import Dataset  # noqa: E402
from orvex.synthetic import phantom  # noqa: E402
from slurm_node import slurm_node  # noqa: E402,F401  (the session fixture)

TIMEOUT_S = 300
NAMES = ("first", "second", "volume")


def _manifest(folder: Path) -> Path:
    folder.mkdir()
    for seed, name in enumerate(NAMES):
        slices = [phantom.make_slice((24, 24), snr=40, seed=seed * 7 + z) for z in range(2 if name == "volume" else 1)]
        images = np.stack([data.images for data in slices], axis=2)
        Dataset(images, slices[0].acquisition).save_npz(folder / f"{name}.npz")
    manifest = folder / "cohort.csv"
    manifest.write_text("input,output\n" + "".join(f"{name}.npz,{name}\n" for name in NAMES))
    return manifest


def _batch(manifest: Path, outroot: Path, *where: str) -> subprocess.CompletedProcess:
    script = Path(sys.executable).with_name("orvex")
    command = [str(script)] if script.exists() else [sys.executable, "-m", "orvex"]
    return subprocess.run([*command, "batch", str(manifest), "-o", str(outroot), *where, "--no-plot",
                           "--no-progress"], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT_S)


def _checksums(outroot: Path) -> dict:
    """{scan: {file: SHA-256}} from the records, every output of every scan."""
    return {name: {entry["name"]: entry["sha256"] for entry in
                   json.loads((outroot / name / batch.RECORD_NAME).read_text())["files"]} for name in NAMES}


def test_a_manifest_run_as_slurm_jobs_equals_the_local_cluster_bit_for_bit(slurm_node, tmp_path):
    manifest = _manifest(tmp_path / "scans")
    local = _batch(manifest, tmp_path / "local", "--workers", "2")
    assert local.returncode == 0, local.stderr

    slurm_options = ("--cluster", "slurm", "--workers", "2", "--partition", "debug", "--time", "00:10:00",
                     "--mem", "1GB")
    on_slurm = _batch(manifest, tmp_path / "slurm", *slurm_options)
    assert on_slurm.returncode == 0, on_slurm.stderr + on_slurm.stdout
    assert "3 succeeded, 0 skipped, 0 failed" in on_slurm.stdout
    assert _checksums(tmp_path / "slurm") == _checksums(tmp_path / "local")
    assert len(_checksums(tmp_path / "local")["volume"]) >= 10  # every map, not only a few
    assert any((tmp_path / "slurm" / LOG_FOLDER).glob("*.err")), "no SLURM job wrote its log"

    again = _batch(manifest, tmp_path / "slurm", *slurm_options)
    assert again.returncode == 0 and "0 succeeded, 3 skipped, 0 failed" in again.stdout, again.stderr
    _wait_for_no_jobs()  # the batch cancelled its jobs when it ended


def test_jobs_that_slurm_refuses_end_the_batch_with_its_message(slurm_node, tmp_path):
    # dask-jobqueue only logs a refused submission: unchecked, the batch would wait for workers forever.
    manifest = _manifest(tmp_path / "scans")
    refused = _batch(manifest, tmp_path / "out", "--cluster", "slurm", "--partition", "nosuch")
    assert refused.returncode == 1
    assert "SLURM refuses the jobs" in refused.stderr and "nosuch" in refused.stderr, refused.stderr
    assert not any((tmp_path / "out").glob(f"*/{batch.RECORD_NAME}"))


def _wait_for_no_jobs() -> None:
    deadline = time.monotonic() + 60
    while True:
        jobs = subprocess.run(["squeue", "-h", "-o", "%i %T"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60).stdout.split("\n")
        jobs = [job for job in jobs if job.strip()]
        if not jobs:
            return
        assert time.monotonic() < deadline, f"SLURM jobs left after the batch: {jobs}"
        time.sleep(0.5)


@pytest.mark.parametrize("option, value, message", [
    ("--time", "1:2:3:4", "must be a SLURM time limit"),
    ("--time", "soon", "must be a SLURM time limit"),
    ("--mem", "4", "must be a size such as 4GB"),
    ("--mem", "0GB", "must be a size such as 4GB"),
])
def test_wrong_job_options_are_usage_errors(tmp_path, capsys, option, value, message):
    manifest = _manifest(tmp_path / "scans")
    with pytest.raises(SystemExit) as status:
        cli.main(["batch", str(manifest), "-o", str(tmp_path / "out"), "--cluster", "slurm", option, value])
    assert status.value.code == 2 and message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_the_slurm_cluster_is_imported_without_taking_over_ctrl_c():
    # dask_jobqueue's import installs a SIGINT handler that exits quietly with status 0; orvex keeps its own.
    before = signal.getsignal(signal.SIGINT)
    assert slurm_cluster_class().__name__ == "SLURMCluster"
    assert signal.getsignal(signal.SIGINT) is before
