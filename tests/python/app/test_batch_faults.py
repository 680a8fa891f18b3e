"""Batch runs under faults a user meets: an interrupted batch, a worker killed while running a scan, files
of the user's in a scan's folder, wrong output or worker settings, a scheduler that cannot be reached, and
standard error redirected into a log (no bars, no warnings)."""

from __future__ import annotations

import csv
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.slow  # Dask clusters and worker processes

from orvex import io  # noqa: E402
from orvex.app import batch, cli  # noqa: E402
from orvex.synthetic import phantom  # noqa: E402

TIMEOUT_S = 120


def _scan(path: Path, seed: int = 0, n_slices: int = 1, shape=(24, 24)) -> Path:
    slices = [phantom.make_slice(shape, snr=50, seed=seed + z) for z in range(n_slices)]
    io.Dataset(np.stack([data.images for data in slices], axis=2), slices[0].acquisition).save_npz(path)
    return path


def _orvex_command() -> list:
    script = Path(sys.executable).with_name("orvex")
    return [str(script)] if script.exists() else [sys.executable, "-m", "orvex"]


def _summary(outroot: Path) -> dict:
    with open(outroot / batch.SUMMARY_NAME, newline="") as file:
        return {row["name"]: row for row in csv.DictReader(file)}


def test_an_interrupted_batch_writes_its_summary_for_what_finished(tmp_path):
    # Enough scans that a loaded machine cannot finish them all between the second record and the signal.
    n_scans = 16
    for index in range(n_scans):
        _scan(tmp_path / f"volume{index}.npz", index, n_slices=2, shape=(64, 64))
    outroot = tmp_path / "out"
    with open(tmp_path / "batch.log", "w") as log:
        running = subprocess.Popen([*_orvex_command(), "batch", str(tmp_path / "volume*.npz"), "-o", str(outroot),
                                    "--workers", "1", "--format", "npz", "--no-plot", "--no-progress"],
                                   stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
    try:
        deadline = time.monotonic() + TIMEOUT_S
        # Two records on disk: the first scan's result has reached the batch by the time the second ends.
        while len(list(outroot.glob(f"[!.]*/{batch.RECORD_NAME}"))) < 2:
            assert running.poll() is None and time.monotonic() < deadline, "no scan finished"
            time.sleep(0.02)
        running.send_signal(signal.SIGINT)  # Ctrl-C reaches the batch's own process
        assert running.wait(timeout=TIMEOUT_S) == 130
    finally:
        if running.poll() is None:
            os.killpg(running.pid, signal.SIGKILL)
    rows = _summary(outroot)
    done = {name for name, row in rows.items() if row["status"] == "done"}
    assert len(rows) == n_scans and 1 <= len(done) < n_scans
    # A scan the worker finished while the batch stopped is on disk but was not reported: a rerun skips it.
    assert done <= {path.parent.name for path in outroot.glob(f"[!.]*/{batch.RECORD_NAME}")}
    assert all(rows[name]["status"] == "interrupted" and "a rerun does it" in rows[name]["error"]
               for name in rows.keys() - done)
    assert "orvex: interrupted (SIGINT)" in (tmp_path / "batch.log").read_text()


def test_a_worker_killed_while_running_a_scan_is_reported_as_such(tmp_path, monkeypatch):
    attempts = tmp_path / "attempts"

    def killed_by_the_kernel(*arguments, **keywords):  # what the OOM killer does to a worker
        with open(attempts, "a") as file:
            file.write("started\n")
        os.kill(os.getpid(), signal.SIGKILL)

    monkeypatch.setattr(batch, "process_scan", killed_by_the_kernel)
    summary = batch.run(str(_scan(tmp_path / "big.npz")), tmp_path / "out", workers=1, progress=False)
    (record,) = summary.records
    assert record["status"] == "failed"
    assert "the worker process running this scan died" in record["error"]
    assert "lack of memory" in record["error"] and "--workers N" in record["error"]
    assert "KilledWorker" not in record["error"] and record["error_type"] == "MemoryError"
    assert _summary(tmp_path / "out")["big"]["status"] == "failed"
    assert attempts.read_text() == "started\n"  # not retried on the next worker, to be killed again


def test_a_batch_rerun_keeps_files_a_user_put_into_a_scans_folder(tmp_path):
    manifest = str(_scan(tmp_path / "scan.npz"))
    outroot = tmp_path / "out"
    assert batch.run(manifest, outroot, workers=1, progress=False, plot=False).failed == []
    (outroot / "scan" / "notes.txt").write_text("liver ROI on slice 1")
    maps = {path.name: path.read_bytes() for path in (outroot / "scan").iterdir()}
    rerun = batch.run(manifest, outroot, workers=1, progress=False, plot=False, mask_threshold=0.01)
    (record,) = rerun.records
    assert record["status"] == "failed" and "it holds notes.txt" in record["error"]
    assert {path.name: path.read_bytes() for path in (outroot / "scan").iterdir()} == maps


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("case", ["output is a file", "output cannot be created", "too many workers",
                                  "scheduler not running"])
def test_batch_settings_that_cannot_work_are_refused_naming_them_and_leaving_nothing(tmp_path, capsys, case):
    import dask

    manifest = str(_scan(tmp_path / "scan.npz"))
    outroot = tmp_path / "results"
    if case == "output cannot be created":
        outroot = Path("/sys/orvex-results")  # sysfs: not even root may create a folder there
        try:
            outroot.mkdir()
        except OSError:
            pass
        else:
            outroot.rmdir()
            pytest.skip("/sys is writable here")
        arguments, status, expected = ["--workers", "1"], 1, f"cannot create the output directory {outroot}: "
    elif case == "output is a file":
        outroot.write_text("a file")
        arguments, status, expected = [], 2, f"`outroot` (-o) {outroot}: is a file, not a directory"
    elif case == "too many workers":
        arguments, status, expected = ["--workers", "10000"], 2, "argument --workers: must be at most 256"
    else:
        address = f"tcp://127.0.0.1:{_free_port()}"
        arguments, status = ["--scheduler", address], 1
        expected = f"`scheduler` (--scheduler) {address}: cannot connect"
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        try:
            code = cli.main(["batch", manifest, "-o", str(outroot), "--no-progress", *arguments])
        except SystemExit as stopped:  # argparse's usage error
            code = stopped.code
    error = capsys.readouterr().err
    assert code == status and expected in error and "Errno" not in error
    assert outroot.is_file() if case == "output is a file" else not outroot.exists()


@pytest.mark.parametrize("command", ["separate", "fit", "batch"])
def test_a_redirected_standard_error_gets_no_progress_bars_nor_warnings(tmp_path, command):
    source = _scan(tmp_path / "scan.npz", n_slices=3)
    assert cli.main(["separate", str(source), "-o", str(tmp_path / "start"), "--no-progress"]) == 0
    arguments = {"separate": [str(source), "-o", str(tmp_path / "out")],
                 "fit": [str(source), "--init", str(tmp_path / "start"), "-o", str(tmp_path / "out")],
                 "batch": [str(source), "-o", str(tmp_path / "out"), "--workers", "1"]}[command]
    with socket.socket() as busy:  # Dask's default dashboard port taken, as by another cluster
        try:
            busy.bind(("127.0.0.1", 8787))
        except OSError:
            pass  # taken already
        with open(tmp_path / "stderr.log", "w") as log:
            done = subprocess.run([*_orvex_command(), command, *arguments], stdout=subprocess.PIPE, stderr=log,
                                  stdin=subprocess.DEVNULL, text=True, timeout=TIMEOUT_S)
    assert done.returncode == 0
    assert (tmp_path / "stderr.log").read_text() == ""


def test_a_file_sense_overruled_by_the_data_is_said_in_the_batch_summary(tmp_path):
    from orvex.core.acquisition import Acquisition

    data = phantom.make_slice((48, 48), snr=1000, seed=1)  # clear enough for 10:1 and more
    stated = Acquisition(data.acquisition.te_s, data.acquisition.field_strength_t, False)
    path = io.Dataset(data.images[:, :, None, :], stated).save_npz(tmp_path / "flipped.npz")  # states the wrong sense
    summary = batch.run(str(path), tmp_path / "out", workers=1, progress=False, plot=False)
    (row,) = summary.rows()
    assert row["status"] == "done" and row["precession"] == "clockwise (data, overruling the file)"
    assert _summary(tmp_path / "out")["flipped"]["precession"] == row["precession"]
